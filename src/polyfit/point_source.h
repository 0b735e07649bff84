// The point source: where the bytes of polyfit's input come from and how
// they are read. A regular file is read at offsets (pread) in pieces split at
// line starts, at once on several threads, each piece by a Reader of its own
// (line_reader.h) whose results are then combined as one reading of the
// whole would find them; standard input and gzip are read in order, through
// the decoder, with the points beyond those held written to a temporary
// file; a PointStream reads a file's pieces, or that file, again for each
// pass. ReadPoints and ParsePoints (point_reader.h) choose among these.

#ifndef POLYFIT_POINT_SOURCE_H_
#define POLYFIT_POINT_SOURCE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#ifdef POLYFIT_HAVE_ZLIB
#include <zlib.h>
#endif

#include "point_reading.h"

namespace polyfit_reader {

inline constexpr std::size_t kBufferSize = std::size_t{1} << 20;

inline constexpr char kChangedWhileRead[] = "the file changed while it was read: read it again once it is written.";
inline constexpr char kNoMemory[] = "out of memory reading the points.";

// The input: an open file, read at offsets when it is regular (seekable) and
// in order otherwise, or text in memory (file -1).
struct Sequential;

struct Source {
  int file = -1;
  bool seekable = false;
  std::string_view text;
  std::size_t size = 0;  // of a seekable file or of the text
  Sequential* sequential = nullptr;  // what a file that is not seekable is read through
};

// A file read in order: the bytes already taken from it to see what it is,
// then the rest; for gzip, both through the decoder.
struct Sequential {
  int file = -1;
  std::string peeked;
  std::size_t peeked_used = 0;
  std::string error;  // why the bytes could not be had, when not errno's
#ifdef POLYFIT_HAVE_ZLIB
  bool gzip = false;
  bool decoder_ready = false;
  bool in_member = true;   // within a gzip member, which must end before the input does
  bool input_ended = false;
  z_stream decoder{};
  std::vector<unsigned char> input;
#endif

  Sequential() = default;
  Sequential(const Sequential&) = delete;
  Sequential& operator=(const Sequential&) = delete;
  ~Sequential() {
#ifdef POLYFIT_HAVE_ZLIB
    if (decoder_ready) inflateEnd(&decoder);
#endif
  }
};

struct PiecesRead {
  PointReading reading;
  std::vector<PointStream::Piece> pieces;
  PointColumns columns;  // by number, as the first piece found them
};

enum class Compression { kNone, kGzip, kXz, kBzip2, kZstd };

// The threads asked for, or for 0 as many as there are cores.
unsigned Cores(unsigned threads);

// Reads the input in pieces: the first, up to the first line that is not a
// comment, alone; the others at once on up to options.threads, each from
// the separator the first decided. A piece after one that has failed stops.
PiecesRead ReadInPieces(const Source& source, const PointColumns& given_columns, const ReadOptions& options,
                        unsigned pieces);

// Reads the input in order on one thread, the points beyond
// options.most_points written to a temporary file with stream_beyond. The
// spill's file, opened inside, is closed when the memory runs out: it is
// only ever kept by the stream a reading that succeeds returns.
PointReading ReadInOrder(const Source& source, const PointColumns& columns, const ReadOptions& options);

// The bytes each form starts with; bzip2's are followed by a block's or the
// stream end's, so that a line of text starting "BZh" is not taken for one.
Compression CompressionOf(std::string_view start);

// Why compressed input is not read, or "" when it is.
std::string CompressionRefusal(Compression compression);

// The first few bytes of the file (fewer when it is shorter), to know it
// by; false with errno on failure.
bool Peek(int file, bool seekable, std::string& bytes);

// The time of last change, in nanoseconds.
long long ChangedNs(const struct stat& status);

}  // namespace polyfit_reader

#endif  // POLYFIT_POINT_SOURCE_H_
