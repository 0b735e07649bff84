// The records a reading of points is made of and hands on: the columns
// asked for, how to go about the reading, what it found, and the stream of
// the points too many to hold with the pass that reads them again. They sit
// below the reader's parts, so that the front door (point_reader.h), the
// line reader (line_reader.h) and the point source (point_source.h) each take
// them from here and none needs another's header for them. The stream's
// pass and its close are the point source's to define.

#ifndef POLYFIT_POINT_READING_H_
#define POLYFIT_POINT_READING_H_

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iso_time.h"

struct PointColumns {
  std::size_t x = 1, y = 2;  // 1-based
  std::size_t weight = 0;    // a column of weights; 0 for none
  std::size_t sigma = 0;     // a column of standard deviations (weight 1 / sigma^2); 0 for none
  // The points go on to a float routine: a number, or a weight from sigma,
  // that a float cannot hold (beyond its range, or not 0 but rounding to 0)
  // is bad data, as one a double cannot hold always is.
  bool single_precision = false;
  // Keep each point's line number (8 bytes a point more), for a report that
  // names points.
  bool keep_lines = false;
  // Read x as an ISO 8601 date or time (iso_time.h) and give it in days
  // since time_origin, or since the time of the first point in file order
  // when none is given (then PointReading::x_origin tells which it was).
  bool x_time = false;
  std::optional<IsoTime> time_origin = std::nullopt;
  // Leave out, and count, a line whose x, y, weight or sigma is missing: an
  // empty field, NA, or NaN in any case (nan, NAN). Otherwise such a field is
  // bad data, as any other text that is not a number. Fields not read do not
  // count.
  bool omit_missing = false;
  // The character between fields: 0 to decide from the first line that is not
  // a comment; ' ' for runs of spaces and tabs; any other, one character that
  // ends each field (so that two in a row leave an empty field between).
  char delimiter = 0;
  // Columns chosen by their name in the header row instead of by number,
  // empty for none; a named one's number above is then not read. For the
  // weight or sigma, the number is nonzero, to say which of the two is given.
  std::string x_name = {}, y_name = {}, weight_name = {}, sigma_name = {};
  // Several series sharing x (and the weight): the y columns after the
  // first, by number, with a name beside each one asked for by its name
  // ("" where by number; the number is then not read). With y_from, the
  // columns from it to the last one of the first line that is not a comment
  // (the header row or the first point) join them once that line is read.
  // With series, a missing y is NaN in its own series, and only a missing
  // x, weight or sigma leaves the line out: each series has its own gaps.
  std::vector<std::size_t> more_y = {};
  std::vector<std::string> more_y_names = {};
  std::size_t y_from = 0;  // 0 for none
  bool series = false;
  // The one further column (more_y) holds each point's standard deviation
  // of x rather than a series: a number 0 or more (0 for an exact x) whose
  // weight 1 / sigma^2 is finite where it is not 0, else bad data on its
  // line; missing, it leaves the line out with omit_missing, as a missing
  // y does.
  bool x_sigma = false;
};

// The longest line read, its newline not counted: a line of a few numbers is
// never near it, and a longer one (a file without newlines, a binary file) is
// bad data on its line, found after reading at most this much of it.
inline constexpr std::size_t kMostLineBytes = std::size_t{1} << 20;

// The memory a reading takes besides the points it holds: each thread that
// reads a piece, at most kMostReadThreads of them, has a buffer of a line's
// most and its newline, and a batch of kPointBatch points. Compressed input
// is read on one thread, whose decoder (its window and buffers, some 100
// kilobytes) the other threads' share covers.
inline constexpr unsigned kMostReadThreads = 16;
inline constexpr std::size_t kPointBatch = 8192;
inline constexpr std::size_t kReadBytesPerThread = kMostLineBytes + 1 + kPointBatch * 4 * sizeof(double);

// How a reading goes about it. Neither choice changes what is read: the
// same points, or the same first bad line with the same sentence.
struct ReadOptions {
  // A regular file is split at line starts into pieces read at once on up to
  // this many threads (0: as many as there are cores); standard input and
  // small files are read on one.
  unsigned threads = 1;
  // Pieces to split the input into, whatever its size, text in memory too:
  // for tests. 0 chooses from the size and the threads.
  unsigned pieces = 0;
  // The points to hold in memory at most, a point of further series
  // (PointColumns::more_y) counting for as many points as it holds threes of
  // doubles, rounded up. Beyond, the reading goes on to the
  // end, checking every line and counting the points, and leaves them to a
  // PointStream (with stream_beyond) that reads them again in passes.
  std::size_t most_points = std::numeric_limits<std::size_t>::max();
  bool stream_beyond = false;
  // Where standard input's points go beyond most_points: a temporary file,
  // unlinked at once, in this folder.
  std::string temporary_folder = "/tmp";
  // The longest line read (kMostLineBytes); lower only in tests, so that a
  // line too long takes bytes rather than megabytes.
  std::size_t most_line_bytes = kMostLineBytes;
  // For tests: called once a piece of a file has been read, with its index,
  // on the thread that read it; the file may be changed here.
  std::function<void(std::size_t piece)> after_piece;
};

struct PointStream;

struct PointReading {
  // kBadData: a line the columns cannot be read from (line names it);
  // kMissingColumn: a column that no line has, or a name the header row does
  // not hold (or an input without one), a usage error;
  // kReadError: the file could not be read (error names the reason), it
  // changed while it was read, it is compressed in a form not read, or the
  // points do not fit in memory;
  // kWriteError: the temporary file for the points beyond most_points could
  // not be made or written (error names the folder and the reason).
  enum class Outcome { kRead, kBadData, kMissingColumn, kReadError, kWriteError };
  Outcome outcome = Outcome::kRead;
  std::size_t line = 0;  // of the bad data
  std::string error;     // one sentence, without the file and line
  // The points in columns, ready for FitPolynomial: weight is 1 where the
  // file has no weights, and 1 / sigma^2 with --sigma. Empty unless kRead.
  std::vector<double> x, y, weight;
  // With columns.more_y, each further series' y beside y, in that order; NaN
  // where a series' value is missing (in y too, with columns.series).
  std::vector<std::vector<double>> more_y;
  // The line of each point in the file, from 1, with keep_lines; else empty.
  std::vector<std::size_t> lines;
  // The header row's names in column order, empty when the input has no
  // header row.
  std::vector<std::string> column_names;
  // Whether x, y, weight (and lines) hold the points: false when there were
  // more than most_points, and then they are empty, points counts them and,
  // with stream_beyond, stream reads them again.
  bool held = true;
  std::size_t points = 0;
  std::shared_ptr<const PointStream> stream;
  // With x_time: the origin x counts days from; none when no point was read.
  std::optional<IsoTime> x_origin = std::nullopt;
  // The columns read, by number: those named found in the header row.
  PointColumns columns;
  // The lines left out with omit_missing for a missing value in a column read
  // (0 unless kRead).
  std::size_t missing_omitted = 0;
};

// The points of an input too big to hold, to be read again in passes:
// the pieces of a regular file parsed again, or the points of standard input
// written as doubles to a temporary file. Owns the open file.
struct PointStream {
  // A piece of a text file: the bytes [begin, end), its first point's index
  // among all and its number of points; whether it starts after the first
  // line that is not a comment, and then whether the columns are separated
  // by commas.
  struct Piece {
    std::size_t begin = 0, end = 0, first = 0, points = 0;
    bool after_first = false, commas = false;
  };
  int file = -1;
  bool doubles = false;  // the temporary file: batches of x, then y, then weight
  std::size_t points = 0;
  PointColumns columns;  // by number: the names found in the first reading; with x_time, its time_origin the reading's
  std::vector<Piece> pieces;  // of a text file
  // The text file's size and time of last change when it was first read:
  // a pass that finds others refuses.
  std::size_t bytes = 0;
  long long changed_ns = 0;

  PointStream() = default;
  PointStream(const PointStream&) = delete;
  PointStream& operator=(const PointStream&) = delete;
  ~PointStream();
};

// A batch of points handed to a pass: n points from index first, weight
// always given. Called on several threads at once, share < threads telling
// which: each share sees its batches one at a time.
using BatchVisit = std::function<void(unsigned share, const double* x, const double* y, const double* weight,
                                      std::size_t n, std::size_t first)>;

// Reads every point of the stream once, in batches, on up to `threads`
// threads (at least 1). Returns an empty string, or why the points could not
// be read again as they were the first time (a read error, a file that has
// changed); the batches seen until then are not the whole.
std::string ForEachBatch(const PointStream& stream, unsigned threads, const BatchVisit& visit);

#endif  // POLYFIT_POINT_READING_H_
