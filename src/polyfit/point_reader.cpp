// The front door of the reader: which way an input is read (in pieces, in
// order, through the decoder, or refused by its first bytes) is decided
// here; the ways themselves are the point source's (point_source.h).

#include "point_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "point_source.h"

using namespace polyfit_reader;

namespace {

// A regular file smaller than this is read on one thread: below it, starting
// threads costs about what they save.
constexpr std::size_t kSplitBytes = std::size_t{1} << 20;

PointReading ReadError(std::string error) {
  PointReading reading;
  reading.outcome = PointReading::Outcome::kReadError;
  reading.error = std::move(error);
  return reading;
}

// Whether a regular file has the size and time of change it had when its
// reading began: a reading of a file written meanwhile is of no one state.
bool StillAsAtStart(int file, const struct stat& at_start) {
  struct stat now {};
  return fstat(file, &now) == 0 && now.st_size == at_start.st_size && ChangedNs(now) == ChangedNs(at_start);
}

}  // namespace

PointReading ReadPoints(const std::string& path, const PointColumns& columns, const ReadOptions& options) {
  const bool standard_input = path == "-";
  int file = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return ReadError(std::strerror(errno));
  struct stat status {};
  const bool regular = fstat(file, &status) == 0 && S_ISREG(status.st_mode);
  Sequential sequential;
  sequential.file = file;
  PointReading reading;
  const bool peeked = Peek(file, regular, sequential.peeked);
  const Compression compression = peeked ? CompressionOf(sequential.peeked) : Compression::kNone;
  if (!peeked) {
    reading = ReadError(std::strerror(errno));
  } else if (const std::string refusal = CompressionRefusal(compression); !refusal.empty()) {
    reading = ReadError(refusal);
  } else if (regular && compression == Compression::kNone) {
    const Source source{file, true, {}, static_cast<std::size_t>(status.st_size)};
    const unsigned pieces = options.pieces != 0           ? options.pieces
                            : source.size >= kSplitBytes ? std::min(Cores(options.threads), kMostReadThreads)
                                                         : 1;
    PiecesRead read = ReadInPieces(source, columns, options, pieces);
    reading = std::move(read.reading);
    if (reading.outcome == PointReading::Outcome::kRead && !StillAsAtStart(file, status)) {
      reading = ReadError(kChangedWhileRead);
    }
    if (reading.outcome == PointReading::Outcome::kRead && !reading.held && options.stream_beyond) {
      auto stream = std::make_shared<PointStream>();
      stream->file = file;
      stream->points = reading.points;
      stream->columns = read.columns;
      stream->columns.time_origin = reading.x_origin;
      stream->pieces = std::move(read.pieces);
      stream->bytes = source.size;
      stream->changed_ns = ChangedNs(status);
      reading.stream = std::move(stream);
      file = -1;  // the stream's now
    }
  } else {
    // A regular file read through the decoder is read from its start, past
    // the bytes peeked at.
    if (regular) sequential.peeked.clear();
#ifdef POLYFIT_HAVE_ZLIB
    sequential.gzip = compression == Compression::kGzip;
#endif
    reading = ReadInOrder(Source{file, false, {}, 0, &sequential}, columns, options);
    if (regular && reading.outcome == PointReading::Outcome::kRead && !StillAsAtStart(file, status)) {
      reading = ReadError(kChangedWhileRead);
    }
  }
  if (!standard_input && file >= 0) close(file);
  return reading;
}

PointReading ParsePoints(std::string_view text, const PointColumns& columns, const ReadOptions& options) {
  ReadOptions in_memory;
  in_memory.pieces = options.pieces;
  in_memory.threads = options.threads;
  in_memory.most_line_bytes = options.most_line_bytes;
  return ReadInPieces(Source{-1, false, text, text.size()}, columns, in_memory, std::max(1u, options.pieces))
      .reading;
}
