// Reads weighted points from columns of text: a file or standard input, the
// columns separated by commas when the first line that is not a comment has
// one and by spaces or tabs otherwise (or by the delimiter asked for); '#'
// starts a comment, blank lines are skipped, and a first line that is not all
// numbers is taken for column names. Each number is the double nearest its
// decimal, as std::from_chars gives it in the "C" format: a decimal comma is
// not a number.
//
// A field may be quoted as a spreadsheet writes CSV: a double quote at the
// field's start runs to the next lone one, "" inside stands for one ", and the
// delimiter, blanks and '#' inside are the field's own. The lines are found
// before the fields (that is what lets a file be read in pieces), so a quoted
// field cannot hold a newline: a quote left open at the end of its line is bad
// data. A UTF-8 byte-order mark at the start of the input is not part of it.
//
// This is the reader's front door, what its callers include; its parts are
// the number grammar (number_grammar.h), the line reader (line_reader.h) and
// the point source (point_source.h), which reads files in pieces, standard
// input and gzip in order, and a stream again for each pass. The records
// they all share, and this door hands out, are point_reading.h's.

#ifndef POINT_READER_H_
#define POINT_READER_H_

#include <string>
#include <string_view>

#include "number_grammar.h"  // ParseNumber, for numbers on the command line
#include "point_reading.h"

// Reads the named file, or standard input for "-". Input compressed by gzip
// (known by its first bytes, not its name) is read decompressed, as standard
// input is read: in order, on one thread, where the build has zlib; xz,
// bzip2 and zstd input is refused as such.
PointReading ReadPoints(const std::string& path, const PointColumns& columns, const ReadOptions& options = {});

// Reads text held in memory as ReadPoints reads a file of the same bytes (in
// options.pieces pieces, when given; most_points and the stream do not apply),
// but as text whatever its first bytes: it is never decompressed.
PointReading ParsePoints(std::string_view text, const PointColumns& columns, const ReadOptions& options = {});

#endif  // POINT_READER_H_
