#include "point_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "line_reader.h"
#include "threads.h"

namespace polyfit_reader {

namespace {

// Asks for the points' memory in huge pages where the kernel offers them: a
// big file's points then fault in two megabytes at a time, not four kilobytes.
void PreferHugePages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}


// Up to n of the file's own bytes: the peeked ones first.
ssize_t ReadRaw(Sequential& input, char* out, std::size_t n) {
  if (input.peeked_used < input.peeked.size()) {
    n = std::min(n, input.peeked.size() - input.peeked_used);
    std::memcpy(out, input.peeked.data() + input.peeked_used, n);
    input.peeked_used += n;
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    const ssize_t got = read(input.file, out, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

#ifdef POLYFIT_HAVE_ZLIB
bool StartDecoder(Sequential& input) {
  input.input.resize(std::size_t{1} << 16);
  // 16 + 15: gzip's wrapper only, with the largest window.
  const int started = inflateInit2(&input.decoder, 16 + MAX_WBITS);
  if (started != Z_OK) {
    input.error = std::string("cannot start the gzip decoder: ") + zError(started);
    return false;
  }
  input.decoder_ready = true;
  return true;
}

// Up to n decompressed bytes, members after the first read on as gzip -d
// reads them; 0 at the end, -1 with input.error (or errno) on failure.
ssize_t Inflate(Sequential& input, char* out, std::size_t n) {
  if (!input.decoder_ready && !StartDecoder(input)) return -1;
  z_stream& z = input.decoder;
  const auto room = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = room;
  while (z.avail_out == room) {
    if (z.avail_in == 0 && !input.input_ended) {
      const ssize_t got = ReadRaw(input, reinterpret_cast<char*>(input.input.data()), input.input.size());
      if (got < 0) return -1;
      input.input_ended = got == 0;
      z.next_in = input.input.data();
      z.avail_in = static_cast<uInt>(got);
    }
    if (z.avail_in == 0 && input.input_ended) {
      if (!input.in_member) return 0;
      input.error = "the gzip data ends early: the file is cut short.";
      return -1;
    }
    if (!input.in_member) {
      inflateReset(&z);
      input.in_member = true;
    }
    const int result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      input.in_member = false;
    } else if (result == Z_MEM_ERROR) {
      input.error = kNoMemory;
      return -1;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      input.error = std::string("the gzip data is corrupt: ") + (z.msg != nullptr ? z.msg : zError(result)) + ".";
      return -1;
    }
  }
  return static_cast<ssize_t>(room - z.avail_out);
}
#endif

ssize_t ReadSequential(Sequential& input, char* out, std::size_t n) {
#ifdef POLYFIT_HAVE_ZLIB
  if (input.gzip) return Inflate(input, out, n);
#endif
  return ReadRaw(input, out, n);
}

// Why the last read failed.
std::string ReadFailure(const Source& source) {
  if (source.sequential != nullptr && !source.sequential->error.empty()) return source.sequential->error;
  return std::strerror(errno);
}

// Up to n bytes from offset (in order, for a file that cannot seek); 0 at
// the end, -1 with errno on failure.
ssize_t ReadAt(const Source& source, std::size_t offset, char* out, std::size_t n) {
  if (source.file < 0) {
    if (offset >= source.text.size()) return 0;
    n = std::min(n, source.text.size() - offset);
    std::memcpy(out, source.text.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
  if (!source.seekable && source.sequential != nullptr) return ReadSequential(*source.sequential, out, n);
  for (;;) {
    const ssize_t got = source.seekable ? pread(source.file, out, n, static_cast<off_t>(offset))
                                        : read(source.file, out, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Feeds the lines of the bytes [begin, end) to reader. A piece ends at a line
// start or at the end of the input, where the last line may lack its
// newline; a file that cannot seek is read to its end, whatever end says.
// A seekable file that ends before end has been cut short while read.
//
// Each byte is looked at a bounded number of times, so that a line of any
// length takes time in proportion: the bytes of an unfinished line are not
// searched for a newline again, and a line past the reader's most is
// refused once that many of its bytes are in.
void ParsePiece(const Source& source, std::size_t begin, std::size_t end, Reader& reader, std::vector<char>& buffer) {
  const bool bounded = source.seekable || source.file < 0;
  const std::size_t most = reader.MostLineBytes();
  std::size_t offset = begin;
  std::size_t kept = 0;  // bytes of an unfinished line at the start of the buffer, without a newline
  bool on = true;
  for (;;) {
    // A line longer than the buffer, yet not than the most: kept <= most here.
    if (kept == buffer.size()) buffer.resize(std::min(buffer.size() * 2, most + 1));
    const std::size_t room = buffer.size() - kept;
    const std::size_t want = bounded ? std::min(room, end - offset) : room;
    const ssize_t got = want == 0 ? 0 : ReadAt(source, offset, buffer.data() + kept, want);
    if (got < 0) {
      reader.FailToRead(ReadFailure(source));
      return;
    }
    if (got == 0 && source.seekable && offset < end) {
      reader.FailToRead(kChangedWhileRead);
      return;
    }
    const char* const fresh = buffer.data() + kept;
    offset += static_cast<std::size_t>(got);
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    if (got > 0 && std::memchr(fresh, '\0', static_cast<std::size_t>(got)) != nullptr) reader.MayHoldNul();
    const bool newline = got > 0 && std::memchr(fresh, '\n', static_cast<std::size_t>(got)) != nullptr;
    const std::size_t start = newline ? reader.Lines(std::string_view(buffer.data(), filled), on) : 0;
    if (!on) return;
    kept = filled - start;
    std::memmove(buffer.data(), buffer.data() + start, kept);
    if (kept > most) {
      reader.Line(std::string_view(buffer.data(), kept));  // refuses it
      return;
    }
    if (got == 0) {
      if (kept > 0) on = reader.Line(std::string_view(buffer.data(), kept));
      if (on) reader.Flush();
      return;
    }
  }
}

// ---- pieces

struct Span {
  std::size_t begin, end;
};

// The first line start at or after offset: offset itself when it is one,
// else just after the next newline, or the end of the input. The search
// stops after most + 1 bytes: the line there is then too long to read, and
// the piece that holds its start, running to the end, refuses it.
std::size_t NextLineStart(const Source& source, std::size_t offset, std::vector<char>& buffer, std::size_t most) {
  if (offset == 0) return 0;
  const std::size_t stop = offset - 1 + std::min(most + 1, source.size - (offset - 1));
  for (std::size_t at = offset - 1; at < stop;) {
    const ssize_t got = ReadAt(source, at, buffer.data(), std::min(buffer.size(), stop - at));
    if (got <= 0) break;  // a read error shows when the piece is read
    const void* newline = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(got));
    if (newline != nullptr) return at + static_cast<std::size_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
    at += static_cast<std::size_t>(got);
  }
  return source.size;
}

// Where the first line that is not a comment ends (after its newline), or
// the end of the input: what the reader decides from the top of the file
// (the separator, whether that line holds names) is decided there. A line
// longer than most ends the search at the end too, for the one piece to
// refuse.
std::size_t PreludeEnd(const Source& source, std::vector<char>& buffer, std::size_t most) {
  bool comment = false, content = false;
  std::size_t line_start = 0;
  for (std::size_t at = 0; at < source.size;) {
    const ssize_t got = ReadAt(source, at, buffer.data(), std::min(buffer.size(), source.size - at));
    if (got <= 0) break;
    // A byte-order mark is no content: the reader drops it.
    const std::string_view read(buffer.data(), static_cast<std::size_t>(got));
    const ssize_t skip = at == 0 ? static_cast<ssize_t>(read.size() - WithoutByteOrderMark(read).size()) : 0;
    for (ssize_t i = skip; i < got; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      const std::size_t position = at + static_cast<std::size_t>(i);
      if (position - line_start > most) return source.size;
      if (c == '\n') {
        if (content) return position + 1;
        comment = false;
        line_start = position + 1;
      } else if (!comment) {
        comment = c == '#';
        content = content || (!comment && !IsBlank(c));
      }
    }
    at += static_cast<std::size_t>(got);
  }
  return source.size;
}

// One piece for 1; else the lines up to the first that is not a comment,
// then the rest in `pieces` pieces of about the same size, each ending at a
// line start (some may be empty, when a line is longer than a piece).
std::vector<Span> SplitAtLines(const Source& source, unsigned pieces, std::vector<char>& buffer, std::size_t most) {
  if (pieces <= 1) return {{0, source.size}};
  const std::size_t prelude = PreludeEnd(source, buffer, most);
  std::vector<Span> spans = {{0, prelude}};
  const std::size_t rest = source.size - prelude;
  std::size_t begin = prelude;
  for (unsigned k = 1; k <= pieces; ++k) {
    const std::size_t target = prelude + static_cast<std::size_t>(static_cast<unsigned long long>(rest) * k / pieces);
    const std::size_t end = k == pieces ? source.size : NextLineStart(source, std::max(target, begin), buffer, most);
    spans.push_back({begin, end});
    begin = end;
  }
  return spans;
}

// A bound on the points of so many bytes: a line that holds one has a
// separator (or its newline) after each column up to the last one read, and a
// digit in each column read ("1 2\n" for two columns; a comma-separated line
// may leave the others empty); the last line may lack its newline.
std::size_t MostPointsIn(std::size_t bytes, const PointColumns& columns) {
  std::size_t read_columns[] = {columns.x, columns.y, columns.weight != 0 ? columns.weight : columns.sigma};
  std::sort(std::begin(read_columns), std::end(read_columns));
  std::size_t* const first = read_columns[0] == 0 ? read_columns + 1 : read_columns;  // 0: no third column
  const auto distinct = static_cast<std::size_t>(std::unique(first, std::end(read_columns)) - first);
  return bytes / (read_columns[2] + distinct) + 1;
}

// Columns named in a header row not yet read count as column 1, which bounds
// the points of any bytes the most loosely.
PointColumns ForTheBound(PointColumns columns) {
  if (!columns.x_name.empty()) columns.x = 1;
  if (!columns.y_name.empty()) columns.y = 1;
  if (!columns.weight_name.empty()) columns.weight = 1;
  if (!columns.sigma_name.empty()) columns.sigma = 1;
  for (std::size_t s = 0; s < columns.more_y_names.size(); ++s) {
    if (!columns.more_y_names[s].empty()) columns.more_y[s] = 1;
  }
  return columns;
}

std::size_t NeededColumns(const PointColumns& columns) {
  std::size_t needed = std::max({columns.x, columns.y, columns.weight != 0 ? columns.weight : columns.sigma});
  for (const std::size_t column : columns.more_y) needed = std::max(needed, column);
  return needed;
}

}  // namespace

unsigned Cores(unsigned threads) { return wls::internal::ThreadsAsked(threads); }

namespace {

// ---- the points held

struct HeldPoints {
  std::vector<double> x, y, weight;
  std::vector<std::size_t> lines;
  std::vector<std::vector<double>> more_y;  // PointReading::more_y
};

// Room for the points in columns that never move, untouched until read (24
// bytes a point, 32 with lines).
void Reserve(HeldPoints& points, std::size_t count, bool keep_lines) {
  for (std::vector<double>* column : {&points.x, &points.y, &points.weight}) {
    column->reserve(count);
    PreferHugePages(column->data(), column->capacity() * sizeof(double));
  }
  if (keep_lines) points.lines.reserve(count);
}

// Grows a column at most to `most` elements at a time, so that holding up
// to most points never asks for twice as many.
template <typename T>
void Append(std::vector<T>& column, const T* values, std::size_t n, std::size_t most) {
  if (column.size() + n > column.capacity()) {
    column.reserve(std::max(column.size() + n, std::min(2 * column.capacity(), most)));
  }
  column.insert(column.end(), values, values + n);
}

void Append(HeldPoints& points, const Batch& batch, bool keep_lines, std::size_t most) {
  most = std::max(most, kBatch);
  Append(points.x, batch.x.data(), batch.size, most);
  Append(points.y, batch.y.data(), batch.size, most);
  Append(points.weight, batch.weight.data(), batch.size, most);
  if (keep_lines) Append(points.lines, batch.line.data(), batch.size, most);
  if (batch.more_series == 0) return;
  points.more_y.resize(batch.more_series);
  for (std::size_t s = 0; s < batch.more_series; ++s) {
    Append(points.more_y[s], batch.more.data() + s * batch.capacity, batch.size, most);
  }
}

void Release(HeldPoints& points) { points = HeldPoints(); }

// The points a batch counts for against ReadOptions::most_points: a point
// of further series holds more doubles than x, y and a weight, and counts
// for as many threes of them as it holds, rounded up, so that many series
// keep to the memory of one.
std::size_t PointsCounted(const Batch& batch) {
  if (batch.more_series == 0) return batch.size;
  return batch.size + (batch.size * batch.more_series + 2) / 3;
}

// Gives the pages of whole points already copied back to the system, so
// that gathering the pieces' points into one column never holds them twice.
void ReleasePages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// Moves from's elements to the end of to, a slice at a time, each slice's
// pages given back once copied.
template <typename T>
void MoveInto(std::vector<T>& to, std::vector<T>& from) {
  constexpr std::size_t kSlice = (std::size_t{8} << 20) / sizeof(T);
  for (std::size_t i = 0; i < from.size(); i += kSlice) {
    const std::size_t n = std::min(kSlice, from.size() - i);
    to.insert(to.end(), from.data() + i, from.data() + i + n);
    ReleasePages(from.data() + i, n * sizeof(T));
  }
  std::vector<T>().swap(from);
}

// The pieces' points in file order, their lines counted from the top.
void Gather(PointReading& reading, std::vector<HeldPoints>& held, const std::vector<std::size_t>& line_offsets,
            bool keep_lines) {
  if (held.size() == 1) {
    reading.x = std::move(held[0].x);
    reading.y = std::move(held[0].y);
    reading.weight = std::move(held[0].weight);
    reading.lines = std::move(held[0].lines);
    reading.more_y = std::move(held[0].more_y);
    return;
  }
  std::size_t total = 0;
  for (const HeldPoints& points : held) total += points.x.size();
  for (std::vector<double>* column : {&reading.x, &reading.y, &reading.weight}) {
    column->reserve(total);
    PreferHugePages(column->data(), column->capacity() * sizeof(double));
  }
  if (keep_lines) reading.lines.reserve(total);
  for (std::size_t k = 0; k < held.size(); ++k) {
    MoveInto(reading.x, held[k].x);
    MoveInto(reading.y, held[k].y);
    MoveInto(reading.weight, held[k].weight);
    const std::size_t first = reading.lines.size();
    MoveInto(reading.lines, held[k].lines);
    for (std::size_t i = first; i < reading.lines.size(); ++i) reading.lines[i] += line_offsets[k];
    // A piece without points has no series columns to give.
    if (reading.more_y.size() < held[k].more_y.size()) reading.more_y.resize(held[k].more_y.size());
    for (std::size_t s = 0; s < held[k].more_y.size(); ++s) MoveInto(reading.more_y[s], held[k].more_y[s]);
  }
}

// Gather, but a refusal when the memory runs out: the one column each asks
// for all the points at once.
void GatherWithin(PointReading& reading, std::vector<HeldPoints>& held, const std::vector<std::size_t>& line_offsets,
                  bool keep_lines) {
  try {
    Gather(reading, held, line_offsets, keep_lines);
  } catch (const std::bad_alloc&) {
    reading = PointReading();
    reading.outcome = PointReading::Outcome::kReadError;
    reading.error = kNoMemory;
  }
}

// What the pieces found, in file order, as one reading of the whole would
// find it: the first bad line stops a reading, except that after a line too
// short the reading goes on only to the first line wide enough (which makes
// the short one bad data) or to the first line it cannot read at all; at the
// end, a line too short is bad data when some line had the column, and a
// usage error when none had.
PointReading Combine(const std::vector<PieceResult>& results, std::size_t needed) {
  PointReading reading;
  if (!results.empty()) reading.column_names = results.front().names;
  std::size_t offset = 0, short_line = 0, short_count = 0, widest = 0;
  bool short_open = false;
  std::size_t missing = 0;
  char other_separator = 0;
  const auto fail = [&](const PieceResult& result) {
    reading.outcome = result.outcome;
    reading.line = result.line == 0 ? 0 : offset + result.line;
    reading.error = result.error;
    return reading;
  };
  for (const PieceResult& result : results) {
    widest = std::max(widest, result.widest);
    missing += result.missing;
    if (other_separator == 0) other_separator = result.other_separator;
    const bool failed = result.outcome != PointReading::Outcome::kRead;
    if (short_line != 0) {
      // A piece after the line too short, read as if there were none: of
      // its lines, only the first wide one or the first unread one counts,
      // whichever comes first. Bad data is on a wide line.
      if (failed && result.outcome != PointReading::Outcome::kBadData) return fail(result);
      if (result.unreadable && (result.first_wide == 0 || result.line < result.first_wide)) return fail(result);
      if (result.first_wide != 0) break;
      offset += result.lines;
      continue;
    }
    if (failed) return fail(result);
    if (result.short_line != 0) {
      short_line = offset + result.short_line;
      short_count = result.short_count;
      short_open = result.short_open;
      if (result.decided) break;
    }
    offset += result.lines;
  }
  // A reading that fails counts nothing: a piece after the bad line may
  // have counted lines a reading of the whole never reaches.
  if (short_line == 0) {
    reading.missing_omitted = missing;
    return reading;
  }
  if (widest >= needed) {
    reading.outcome = PointReading::Outcome::kBadData;
    reading.line = short_line;
    reading.error = short_open ? kOpenQuote
                               : "expected " + std::to_string(needed) + " columns, found " +
                                     std::to_string(short_count) + ".";
  } else {
    reading.outcome = PointReading::Outcome::kMissingColumn;
    reading.error =
        "no line has a column " + std::to_string(needed) + " (the widest has " + std::to_string(widest) + ").";
    if (widest == 1 && other_separator != 0) {
      reading.error.pop_back();
      reading.error += other_separator == ';' ? ": for columns separated by ';', give --delimiter semicolon."
                                              : ": for columns separated by single tabs, give --delimiter tab.";
    }
  }
  return reading;
}

// ---- reading in pieces

// The points held across pieces read at once, against the most a reading may
// hold: past it every piece lets its points go and only counts them.
struct Holding {
  std::size_t most;
  std::atomic<std::size_t> held{0};
  std::atomic<bool> over{false};
};

void Hold(Holding& holding, HeldPoints& points, const Batch& batch, bool keep_lines) {
  const std::size_t counted = PointsCounted(batch);
  if (!holding.over.load() && holding.held.fetch_add(counted) + counted > holding.most) holding.over = true;
  if (holding.over.load()) return Release(points);
  Append(points, batch, keep_lines, holding.most);
}

// The time of the first point in file order, read ahead of the pieces so
// that every piece counts days from it whatever the number of pieces: the
// lines from the top, one reader, until it holds a point. None when a line
// before it is bad (the reading then fails there) or there is none.
std::optional<IsoTime> FirstPointTime(const Source& source, const PointColumns& columns, std::vector<char>& buffer) {
  const BatchSink stop = [](const Batch&) { return false; };
  Reader reader(columns, {}, stop, 1);
  ParsePiece(source, 0, source.size, reader, buffer);
  return reader.Result().points > 0 ? reader.Origin() : std::nullopt;
}

}  // namespace

PiecesRead ReadInPieces(const Source& source, const PointColumns& given_columns, const ReadOptions& options,
                        unsigned pieces) {
  const std::size_t buffer_size = std::min(kBufferSize, std::max<std::size_t>(source.size + 1, 4096));
  std::vector<char> buffer(buffer_size);
  PointColumns columns = given_columns;
  if (columns.x_time && !columns.time_origin) columns.time_origin = FirstPointTime(source, columns, buffer);
  const std::vector<Span> spans = SplitAtLines(source, pieces, buffer, options.most_line_bytes);
  std::vector<PieceResult> results(spans.size());
  std::vector<HeldPoints> held(spans.size());
  Holding holding{options.most_points};
  std::atomic<std::size_t> first_failed{spans.size()};
  PointColumns resolved = columns;
  const auto mark_failed = [&](std::size_t k) {
    for (std::size_t failed = first_failed.load(); k < failed && !first_failed.compare_exchange_weak(failed, k);) {
    }
  };
  // On the reading threads an exception would end the process: memory that
  // runs out is the piece's failure.
  const auto read_piece = [&](std::size_t k, ReaderStart start, std::vector<char>& piece_buffer) -> ReaderStart {
    try {
      const std::size_t most =
          std::min(options.most_points, std::numeric_limits<std::size_t>::max() - kBatch) + kBatch;
      const std::size_t bound = MostPointsIn(spans[k].end - spans[k].begin, ForTheBound(resolved));
      Reserve(held[k], std::min(bound, most), columns.keep_lines);
      const BatchSink sink = [&, k](const Batch& batch) {
        Hold(holding, held[k], batch, columns.keep_lines);
        return first_failed.load() > k;
      };
      Reader reader(resolved, start, sink, std::min(bound, kBatch));
      reader.LimitLines(options.most_line_bytes);
      ParsePiece(source, spans[k].begin, spans[k].end, reader, piece_buffer);
      results[k] = reader.Result();
      if (options.after_piece) options.after_piece(k);
      if (results[k].outcome != PointReading::Outcome::kRead) mark_failed(k);
      if (k == 0) resolved = reader.Columns();
      return reader.Start();
    } catch (const std::bad_alloc&) {
      Release(held[k]);
      results[k] = PieceResult();
      results[k].outcome = PointReading::Outcome::kReadError;
      results[k].error = kNoMemory;
      mark_failed(k);
      return start;
    }
  };
  const ReaderStart after = read_piece(0, {}, buffer);
  std::atomic<std::size_t> next{1};
  // A first piece that failed (a name the header row lacks, say) is what the
  // reading says, whatever the others hold.
  const std::size_t others = results[0].outcome == PointReading::Outcome::kRead ? spans.size() - 1 : 0;
  const auto shares =
      static_cast<unsigned>(std::min<std::size_t>(std::min(Cores(options.threads), kMostReadThreads), others));
  if (shares > 0) {
    wls::internal::RunShares(shares, [&](unsigned share) {
      std::vector<char> own(share == 0 ? 0 : buffer_size);
      std::vector<char>& piece_buffer = share == 0 ? buffer : own;
      for (std::size_t k; (k = next.fetch_add(1)) < spans.size();) read_piece(k, after, piece_buffer);
    });
  }

  PiecesRead read;
  read.columns = resolved;
  read.reading = Combine(results, NeededColumns(resolved));
  read.reading.columns = resolved;
  if (read.reading.outcome != PointReading::Outcome::kRead) return read;
  if (columns.x_time) read.reading.x_origin = columns.time_origin;
  std::vector<std::size_t> line_offsets;
  std::size_t lines = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    line_offsets.push_back(lines);
    lines += results[k].lines;
    const ReaderStart start = k == 0 ? ReaderStart{} : after;
    read.pieces.push_back({spans[k].begin, spans[k].end, read.reading.points, results[k].points, start.after_first,
                           start.separator == Separator::kComma});
    read.reading.points += results[k].points;
  }
  if (holding.over.load()) {
    read.reading.held = false;
  } else {
    GatherWithin(read.reading, held, line_offsets, columns.keep_lines);
  }
  return read;
}

namespace {

// ---- reading in order, with a temporary file beyond the points held

// The temporary file of standard input's points: batches of kBatch points
// (the last one shorter), each its x, then its y, then its weights, as
// doubles of this machine.
struct Spill {
  std::string folder;
  int file = -1;
  std::string error;
};

// A file no other process can open and that no name reaches: it goes when it
// is closed, however the process ends.
bool OpenSpill(Spill& spill) {
#ifdef O_TMPFILE
  spill.file = open(spill.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spill.file >= 0) return true;
#endif
  // Where the file system cannot make a file without a name: one unlinked
  // at once.
  std::string name = spill.folder + "/polyfit_XXXXXX";
  spill.file = mkostemp(name.data(), O_CLOEXEC);
  if (spill.file < 0) {
    spill.error = "cannot make a temporary file in " + spill.folder + ": " + std::strerror(errno);
    return false;
  }
  unlink(name.c_str());
  return true;
}

bool WriteAll(int file, const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t wrote = write(file, p, bytes);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    p += wrote;
    bytes -= static_cast<std::size_t>(wrote);
  }
  return true;
}

bool WriteBatch(Spill& spill, const double* x, const double* y, const double* weight, std::size_t n) {
  if (spill.file < 0 && !OpenSpill(spill)) return false;
  for (const double* column : {x, y, weight}) {
    if (!WriteAll(spill.file, column, n * sizeof(double))) {
      spill.error = "cannot write a temporary file in " + spill.folder + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The points held so far are whole batches: they were held a batch at a time.
bool WriteHeld(Spill& spill, const HeldPoints& held) {
  for (std::size_t first = 0; first < held.x.size(); first += kBatch) {
    const std::size_t n = std::min(kBatch, held.x.size() - first);
    if (!WriteBatch(spill, held.x.data() + first, held.y.data() + first, held.weight.data() + first, n)) return false;
  }
  return true;
}

PointReading ReadInOrderHeld(const Source& source, const PointColumns& columns, const ReadOptions& options) {
  HeldPoints held;
  Spill spill{options.temporary_folder, -1, {}};
  bool over = false;
  std::size_t counted = 0;
  const BatchSink sink = [&](const Batch& batch) {
    if (!over && counted + PointsCounted(batch) <= options.most_points) {
      counted += PointsCounted(batch);
      Append(held, batch, columns.keep_lines, options.most_points);
      return true;
    }
    if (!over) {
      over = true;
      if (options.stream_beyond && !WriteHeld(spill, held)) return false;
      Release(held);
    }
    return !options.stream_beyond ||
           WriteBatch(spill, batch.x.data(), batch.y.data(), batch.weight.data(), batch.size);
  };
  Reader reader(columns, {}, sink);
  reader.LimitLines(options.most_line_bytes);
  std::vector<char> buffer(kBufferSize);
  ParsePiece(source, 0, 0, reader, buffer);
  const PieceResult result = reader.Result();
  PointReading reading = Combine({result}, NeededColumns(reader.Columns()));
  reading.columns = reader.Columns();
  if (reading.outcome == PointReading::Outcome::kRead && !spill.error.empty()) {
    reading.outcome = PointReading::Outcome::kWriteError;
    reading.error = spill.error;
  }
  if (reading.outcome != PointReading::Outcome::kRead) {
    if (spill.file >= 0) close(spill.file);
    return reading;
  }
  reading.points = result.points;
  if (columns.x_time) reading.x_origin = reader.Origin();
  if (!over) {
    reading.x = std::move(held.x);
    reading.y = std::move(held.y);
    reading.weight = std::move(held.weight);
    reading.lines = std::move(held.lines);
    reading.more_y = std::move(held.more_y);
    return reading;
  }
  reading.held = false;
  if (options.stream_beyond) {
    auto stream = std::make_shared<PointStream>();
    stream->file = spill.file;
    stream->doubles = true;
    stream->points = result.points;
    stream->columns = reader.Columns();
    stream->columns.time_origin = reading.x_origin;
    reading.stream = std::move(stream);
  }
  return reading;
}

}  // namespace

PointReading ReadInOrder(const Source& source, const PointColumns& columns, const ReadOptions& options) {
  try {
    return ReadInOrderHeld(source, columns, options);
  } catch (const std::bad_alloc&) {
    PointReading reading;
    reading.outcome = PointReading::Outcome::kReadError;
    reading.error = kNoMemory;
    return reading;
  }
}

// ---- what the input is: text, or compressed

Compression CompressionOf(std::string_view start) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return start.size() >= at + magic.size() && start.substr(at, magic.size()) == magic;
  };
  if (starts("\x1f\x8b")) return Compression::kGzip;
  if (starts(std::string_view("\xfd" "7zXZ\0", 6))) return Compression::kXz;
  if (starts("\x28\xb5\x2f\xfd")) return Compression::kZstd;
  if (starts("BZh") && start.size() >= 4 && start[3] >= '1' && start[3] <= '9' &&
      (starts("\x31\x41\x59\x26\x53\x59", 4) || starts("\x17\x72\x45\x38\x50\x90", 4))) {
    return Compression::kBzip2;
  }
  return Compression::kNone;
}

namespace {

constexpr std::size_t kMagicBytes = 10;

}  // namespace

std::string CompressionRefusal(Compression compression) {
  const auto refuse = [](const char* name, const char* tool) {
    return std::string("the input is compressed by ") + name + ", which polyfit does not read: decompress it first (" +
           tool + " -d).";
  };
  switch (compression) {
    case Compression::kNone: return "";
    case Compression::kGzip:
#ifdef POLYFIT_HAVE_ZLIB
      return "";
#else
      return "the input is compressed by gzip, and this build of polyfit has no zlib to read it: decompress it first "
             "(gzip -d).";
#endif
    case Compression::kXz: return refuse("xz", "xz");
    case Compression::kBzip2: return refuse("bzip2", "bzip2");
    case Compression::kZstd: return refuse("zstd", "zstd");
  }
  return "";
}


// The first kMagicBytes of the file (fewer when it is shorter), to know it
// by; false with errno on failure.
bool Peek(int file, bool seekable, std::string& bytes) {
  bytes.assign(kMagicBytes, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = seekable ? pread(file, &bytes[have], bytes.size() - have, static_cast<off_t>(have))
                                 : read(file, &bytes[have], bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return true;
}

namespace {

// ---- passes over a stream

bool ReadFully(int file, void* data, std::size_t bytes, std::size_t offset) {
  char* p = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t got = pread(file, p, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than what was written
      return false;
    }
    p += got;
    offset += static_cast<std::size_t>(got);
    bytes -= static_cast<std::size_t>(got);
  }
  return true;
}

// The first failure of a pass, from any thread.
struct PassFailure {
  std::mutex mutex;
  std::string why;
  std::atomic<bool> failed{false};
};

void Fail(PassFailure& failure, std::string why) {
  const std::lock_guard<std::mutex> lock(failure.mutex);
  if (failure.why.empty()) failure.why = std::move(why);
  failure.failed = true;
}

void VisitDoubles(const PointStream& stream, unsigned threads, const BatchVisit& visit, PassFailure& failure) {
  const std::size_t batches = (stream.points + kBatch - 1) / kBatch;
  std::atomic<std::size_t> next{0};
  const auto shares = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, batches)));
  wls::internal::RunShares(shares, [&](unsigned share) {
    std::vector<double> columns(3 * kBatch);
    for (std::size_t b; !failure.failed.load() && (b = next.fetch_add(1)) < batches;) {
      const std::size_t first = b * kBatch, n = std::min(kBatch, stream.points - first);
      if (!ReadFully(stream.file, columns.data(), 3 * n * sizeof(double), 3 * first * sizeof(double))) {
        return Fail(failure, std::string("cannot read the temporary file again: ") + std::strerror(errno));
      }
      visit(share, columns.data(), columns.data() + n, columns.data() + 2 * n, n, first);
    }
  });
}

const char kChanged[] = "the file has changed since it was first read: read it again once it is written.";

}  // namespace

long long ChangedNs(const struct stat& status) {
  return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

namespace {

bool Unchanged(const PointStream& stream) {
  struct stat status {};
  return fstat(stream.file, &status) == 0 && static_cast<std::size_t>(status.st_size) == stream.bytes &&
         ChangedNs(status) == stream.changed_ns;
}

void VisitText(const PointStream& stream, unsigned threads, const BatchVisit& visit, PassFailure& failure) {
  const Source source{stream.file, true, {}, stream.pieces.empty() ? 0 : stream.pieces.back().end};
  std::atomic<std::size_t> next{0};
  const auto shares =
      static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, stream.pieces.size())));
  wls::internal::RunShares(shares, [&](unsigned share) {
    std::vector<char> buffer(kBufferSize);
    for (std::size_t k; !failure.failed.load() && (k = next.fetch_add(1)) < stream.pieces.size();) {
      const PointStream::Piece& piece = stream.pieces[k];
      std::size_t done = 0;
      const BatchSink sink = [&](const Batch& batch) {
        if (done + batch.size > piece.points) return false;
        visit(share, batch.x.data(), batch.y.data(), batch.weight.data(), batch.size, piece.first + done);
        done += batch.size;
        return !failure.failed.load();
      };
      const ReaderStart start{piece.after_first, !piece.after_first ? Separator::kUnknown
                                                 : piece.commas     ? Separator::kComma
                                                                    : Separator::kBlank};
      Reader reader(stream.columns, start, sink);
      ParsePiece(source, piece.begin, piece.end, reader, buffer);
      const PieceResult result = reader.Result();
      if (result.outcome == PointReading::Outcome::kReadError && result.error != kChangedWhileRead) {
        return Fail(failure, "cannot read: " + result.error);
      }
      if (result.outcome != PointReading::Outcome::kRead || result.short_line != 0 || done != piece.points ||
          result.points != piece.points) {
        return Fail(failure, kChanged);
      }
    }
  });
  // The same points at each pass may yet be other numbers.
  if (!failure.failed.load() && !Unchanged(stream)) Fail(failure, kChanged);
}

}  // namespace

}  // namespace polyfit_reader

using namespace polyfit_reader;

PointStream::~PointStream() {
  if (file >= 0) close(file);
}

std::string ForEachBatch(const PointStream& stream, unsigned threads, const BatchVisit& visit) {
  PassFailure failure;
  if (stream.doubles) {
    VisitDoubles(stream, std::max(1u, threads), visit, failure);
  } else {
    VisitText(stream, std::max(1u, threads), visit, failure);
  }
  return failure.why;
}
