// Reads weighted points from columns of text: a file or standard input, the
// columns separated by commas when the first line that is not a comment has
// one and by spaces or tabs otherwise; '#' starts a comment, blank lines are
// skipped, and a first line that is not all numbers is taken for column names.
// Numbers are read with std::from_chars in the "C" format: a decimal comma is
// not a number.

#ifndef POINT_READER_H_
#define POINT_READER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "weighted_least_square.h"

struct PointColumns {
  std::size_t x = 1, y = 2;  // 1-based
  std::size_t weight = 0;    // a column of weights; 0 for none
  std::size_t sigma = 0;     // a column of standard deviations (weight 1 / sigma^2); 0 for none
};

struct PointReading {
  // kBadData: a line the columns cannot be read from (line names it);
  // kMissingColumn: a column that no line has, a usage error;
  // kReadError: the file could not be read (error names the reason).
  enum class Outcome { kRead, kBadData, kMissingColumn, kReadError };
  Outcome outcome = Outcome::kRead;
  std::size_t line = 0;  // of the bad data
  std::string error;     // one sentence, without the file and line
  std::vector<Point2D> points;  // with --sigma, weight 1 / sigma^2
};

// Reads the named file, or standard input for "-".
PointReading ReadPoints(const std::string& path, const PointColumns& columns);

#endif  // POINT_READER_H_
