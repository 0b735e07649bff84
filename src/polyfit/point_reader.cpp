#include "point_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "printable_text.h"
#include "threads.h"

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr std::size_t kBatch = kPointBatch;
// A regular file smaller than this is read on one thread: below it, starting
// threads costs about what they save.
constexpr std::size_t kSplitBytes = std::size_t{1} << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The fields of a line, at most `wanted` of them, and how many it has in all.
struct Fields {
  std::string_view field[3];  // x, y and weight or sigma, in the order asked for
  std::size_t count = 0;
};

enum class Separator { kUnknown, kComma, kBlank };

// Calls visit(index, field) for each field, 1-based, up to the field `last`;
// returns how many fields it saw.
template <typename Visit>
std::size_t SplitFields(std::string_view line, Separator separator, std::size_t last, Visit visit) {
  std::size_t count = 0;
  const char* p = line.data();
  const char* const end = p + line.size();
  if (separator == Separator::kComma) {
    for (;;) {
      const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
      const char* stop = comma != nullptr ? comma : end;
      visit(++count, Trimmed(std::string_view(p, static_cast<std::size_t>(stop - p))));
      if (comma == nullptr || count == last) return count;
      p = comma + 1;
    }
  }
  while (p < end && count < last) {
    while (p < end && IsBlank(*p)) ++p;
    if (p == end) break;
    const char* const start = p;
    while (p < end && !IsBlank(*p)) ++p;
    visit(++count, std::string_view(start, static_cast<std::size_t>(p - start)));
  }
  return count;
}

// Whether c is one of the ASCII digits: the only digits a number has, in any
// locale.
bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

struct Scan {
  const char* stop;  // where the number's text ends
  NumberParse parse;
};

// What a number is, for every path that reads one: an optional sign, digits
// with an optional decimal point among or around them, an optional exponent
// (e or E, an optional sign, digits); nothing else (no inf or nan, no hex, no
// digit separators). Scans the text that starts at p as far as it can go on
// being a number; the caller decides whether the field ends where it stops.
//
// Most numbers in a data file ("-12.5", "3e-4") are read without
// std::from_chars: a significand m of at most 2^53 and a power of ten 10^e up
// to 10^22 are both doubles exactly, so m * 10^e or m / 10^-e is one correctly
// rounded operation, the double nearest the decimal. That holds only where a
// double operation rounds once, to double: not where intermediate results are
// kept wider (FLT_EVAL_METHOD other than 0). The rest go to std::from_chars,
// which reads the same text as the nearest double too.
Scan ScanNumber(const char* const begin, const char* const end, double& value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = begin;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  const char* const unsigned_begin = p;
  // Only up to 19 digits, leading zeros included, surely fit in 64 bits; more
  // wrap around, and such a significand goes to std::from_chars.
  std::uint64_t mantissa = 0;
  const char* const first_digit = p;
  while (p < end && IsDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  long digits = p - first_digit;
  long exponent = 0;
  if (p < end && *p == '.') {
    const char* const first_fraction = ++p;
    while (p < end && IsDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    exponent = -(p - first_fraction);
    digits += p - first_fraction;
  }
  if (digits == 0) return {p, NumberParse::kNotANumber};
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_power = false;
    if (p < end && (*p == '-' || *p == '+')) negative_power = *p++ == '-';
    // Capped well past any double's range, so that it cannot overflow.
    long power = 0;
    const char* const first_power_digit = p;
    for (; p < end && IsDigit(*p); ++p) power = std::min(power * 10 + (*p - '0'), 100000L);
    if (p == first_power_digit) return {p, NumberParse::kNotANumber};
    exponent += negative_power ? -power : power;
  }
  if constexpr (FLT_EVAL_METHOD == 0) {
    if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      // Within these bounds the result lies in [1e-22, 2^53 1e22] or is 0:
      // never subnormal, never out of range.
      const double magnitude = exponent < 0 ? static_cast<double>(mantissa) / kPowersOfTen[-exponent]
                                            : static_cast<double>(mantissa) * kPowersOfTen[exponent];
      value = negative ? -magnitude : magnitude;
      return {p, NumberParse::kNumber};
    }
  }
  // std::from_chars takes no '+'; what it is given here is all number.
  const auto [stop, error] = std::from_chars(negative ? begin : unsigned_begin, p, value);
  if (stop != p) return {p, NumberParse::kNotANumber};
  if (error == std::errc::result_out_of_range) return {p, NumberParse::kOutOfRange};
  return {p, error == std::errc() ? NumberParse::kNumber : NumberParse::kNotANumber};
}


// The weight of a point whose y has standard deviation sigma.
double WeightOfSigma(double sigma) { return 1 / (sigma * sigma); }

bool FitsInAFloat(double value) {
  const auto rounded = static_cast<float>(value);
  return !std::isinf(rounded) && (rounded != 0 || value == 0);
}

std::string Quoted(std::string_view text) { return PrintableQuoted(text); }

// Where a piece of the input starts: at the top of the file, or after the
// first line that is not a comment, which decided the separator.
struct ReaderStart {
  bool after_first = false;
  Separator separator = Separator::kUnknown;
};

// What the reading of one piece found, its line numbers counted from the
// piece's first line.
struct PieceResult {
  PointReading::Outcome outcome = PointReading::Outcome::kRead;
  std::size_t line = 0;  // of the bad data
  std::string error;
  std::size_t lines = 0;   // lines taken
  std::size_t points = 0;  // points stored
  std::size_t widest = 0;  // fields of the widest line, counted as far as the last column read
  std::size_t short_line = 0, short_count = 0;  // the first line too short, and its fields
};

// The points of a piece go out in batches; the sink returns false to stop
// the reading (a piece before has failed, or the points cannot be kept).
// A batch is as large as its piece can fill (kBatch at most), so that
// reading a small text takes little memory.
struct Batch {
  explicit Batch(std::size_t room) : capacity(room), x(room), y(room), weight(room), line(room) {}
  std::size_t size = 0, capacity;
  std::vector<double> x, y, weight;
  std::vector<std::size_t> line;  // in the piece, from 1
};
using BatchSink = std::function<bool(const Batch&)>;

class Reader {
 public:
  Reader(const PointColumns& columns, ReaderStart start, const BatchSink& sink, std::size_t batch = kBatch)
      : columns_(columns), sink_(sink), batch_(std::make_unique<Batch>(std::max<std::size_t>(batch, 1))) {
    seen_first_ = start.after_first;
    separator_ = start.separator;
    wanted_[0] = columns.x;
    wanted_[1] = columns.y;
    wanted_[2] = columns.weight != 0 ? columns.weight : columns.sigma;
    needed_ = std::max({wanted_[0], wanted_[1], wanted_[2]});
    // One column may fill several slots (--x 1 --y 1, or a weight column that
    // is also y): both paths fill every slot that wants a column, from here.
    slots_.assign(needed_ + 1, 0);
    for (int k = 0; k < 3; ++k) {
      if (wanted_[k] != 0) slots_[wanted_[k]] |= static_cast<unsigned char>(1u << k);
    }
  }

  // Takes one line (without its newline); false once reading should stop.
  bool Line(std::string_view line) {
    ++line_number_;
    if (separator_ == Separator::kBlank && seen_first_ && short_line_ == 0 && QuickPoint(line)) return !stopped_;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trimmed(line);
    if (line.empty()) return true;
    if (separator_ == Separator::kUnknown) {
      separator_ = line.find(',') != std::string_view::npos ? Separator::kComma : Separator::kBlank;
    }
    Fields fields;
    // Before the first point every field counts: a line of names may be the
    // widest; after it, the fields past the last one wanted are not read.
    const std::size_t last = seen_first_ ? needed_ : static_cast<std::size_t>(-1);
    fields.count = SplitFields(line, separator_, last, [&](std::size_t index, std::string_view field) {
      const unsigned slots = index < slots_.size() ? slots_[index] : 0u;
      for (int k = 0; k < 3; ++k) {
        if ((slots >> k) & 1u) fields.field[k] = field;
      }
    });
    widest_ = std::max(widest_, fields.count);
    if (!seen_first_) {
      seen_first_ = true;
      if (IsHeader(line)) return true;
    }
    if (short_line_ != 0) return true;  // only looking for a line wide enough
    if (fields.count < needed_) {
      short_line_ = line_number_;
      short_count_ = fields.count;
      return true;
    }
    return Point(fields);
  }

  // Most lines of a big file: numbers separated by blanks, valid as they
  // stand. Reads them in one pass, with the same slots, number grammar and
  // judgement of the point as the general path, so that it can only agree
  // with it; anything else (a comment, a short line, a bad field or point) it
  // leaves untouched to the general path, which says what is wrong.
  bool QuickPoint(std::string_view line) {
    const char* p = line.data();
    const char* const end = p + line.size();
    double value[3] = {0, 0, 1};
    for (std::size_t index = 1; index <= needed_; ++index) {
      while (p < end && IsBlank(*p)) ++p;
      if (p == end || *p == '#') return false;
      const unsigned slots = slots_[index];
      if (slots == 0) {
        while (p < end && !IsBlank(*p) && *p != '#') ++p;
        continue;
      }
      double number;
      const Scan scan = ScanNumber(p, end, number);
      p = scan.stop;
      // A number holds no blank and no '#': stopping before one is stopping
      // at the field's end.
      if (scan.parse != NumberParse::kNumber || (p < end && !IsBlank(*p) && *p != '#')) return false;
      for (int k = 0; k < 3; ++k) {
        if ((slots >> k) & 1u) value[k] = number;
      }
    }
    double weight;
    if (Judge(value, weight).problem != Problem::kNone) return false;
    // A later line too short is then bad data, not a column no line has.
    widest_ = std::max(widest_, needed_);
    Store(value[0], value[1], weight);
    return true;
  }

  // Takes the lines of text that end in a newline; gives where the first line
  // without one starts, and sets on to false once reading should stop.
  std::size_t Lines(std::string_view text, bool& on) {
    std::size_t start = 0;
    for (;;) {
      const void* newline = std::memchr(text.data() + start, '\n', text.size() - start);
      if (newline == nullptr) return start;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(newline) - text.data());
      if (!Line(text.substr(start, end - start))) {
        on = false;
        return start;
      }
      start = end + 1;
    }
  }

  // Hands the points stored so far to the sink; false once reading should stop.
  bool Flush() {
    if (batch_->size == 0) return !stopped_;
    if (!sink_(*batch_)) stopped_ = true;
    batch_->size = 0;
    return !stopped_;
  }

  void FailToRead(std::string error) { Fail(PointReading::Outcome::kReadError, 0, std::move(error)); }

  PieceResult Result() const {
    PieceResult result = result_;
    result.lines = line_number_;
    result.widest = widest_;
    result.short_line = short_line_;
    result.short_count = short_count_;
    return result;
  }
  ReaderStart Start() const { return {seen_first_, separator_}; }

 private:
  enum class Problem { kNone, kDoesNotFit, kBadWeight, kBadSigma, kSigmaWeightDoesNotFit };
  struct Verdict {
    Problem problem;
    int slot;  // of kDoesNotFit
  };

  // Whether the precision the points go on in holds a value.
  bool Holds(double value) const { return !columns_.single_precision || FitsInAFloat(value); }
  bool HoldsWeight(double weight) const {
    return columns_.single_precision ? std::isnormal(static_cast<float>(weight)) : std::isnormal(weight);
  }
  const char* Precision() const { return columns_.single_precision ? "a float" : "a double"; }

  // What is wrong with the numbers of a point (x, y and the weight or sigma,
  // 1 without either), for both paths; gives its weight when nothing is.
  Verdict Judge(const double value[3], double& weight) const {
    for (int k = 0; k < 3; ++k) {
      if (wanted_[k] != 0 && !Holds(value[k])) return {Problem::kDoesNotFit, k};
    }
    weight = value[2];
    if (columns_.weight != 0) {
      if (!(weight >= 0)) return {Problem::kBadWeight, 2};
    } else if (columns_.sigma != 0) {
      if (!(value[2] > 0)) return {Problem::kBadSigma, 2};
      weight = WeightOfSigma(value[2]);
      if (!HoldsWeight(weight)) return {Problem::kSigmaWeightDoesNotFit, 2};
    }
    return {Problem::kNone, 0};
  }

  // A first line none of whose fields is a number holds column names.
  bool IsHeader(std::string_view line) const {
    bool any_number = false;
    SplitFields(line, separator_, static_cast<std::size_t>(-1), [&](std::size_t, std::string_view field) {
      double ignored;
      if (ParseNumber(field, ignored) != NumberParse::kNotANumber) any_number = true;
    });
    return !any_number;
  }

  bool Point(const Fields& fields) {
    double value[3] = {0, 0, 1};
    for (int k = 0; k < 3; ++k) {
      if (wanted_[k] == 0) continue;
      const NumberParse parse = ParseNumber(fields.field[k], value[k]);
      if (parse == NumberParse::kOutOfRange) return DoesNotFit(fields, k);
      if (parse == NumberParse::kNotANumber) {
        return Fail(PointReading::Outcome::kBadData, line_number_,
                    "expected a number in column " + std::to_string(wanted_[k]) + ", found " +
                        Quoted(fields.field[k]) + ".");
      }
    }
    double weight;
    const Verdict verdict = Judge(value, weight);
    const auto where = [&] {
      return " in column " + std::to_string(wanted_[2]) + ", found " + Quoted(fields.field[2]);
    };
    switch (verdict.problem) {
      case Problem::kNone:
        Store(value[0], value[1], weight);
        return !stopped_;
      case Problem::kDoesNotFit:
        return DoesNotFit(fields, verdict.slot);
      case Problem::kBadWeight:
        return Fail(PointReading::Outcome::kBadData, line_number_,
                    "expected a weight (a finite number, 0 or more)" + where() + ".");
      case Problem::kBadSigma:
        return Fail(PointReading::Outcome::kBadData, line_number_,
                    "expected a standard deviation (a finite number above 0)" + where() + ".");
      case Problem::kSigmaWeightDoesNotFit:
        break;
    }
    return Fail(PointReading::Outcome::kBadData, line_number_,
                "the standard deviation" + where() + ", gives a weight 1 / sigma^2 that " + Precision() +
                    " cannot hold.");
  }

  bool DoesNotFit(const Fields& fields, int k) {
    return Fail(PointReading::Outcome::kBadData, line_number_,
                "the number " + Quoted(fields.field[k]) + " in column " + std::to_string(wanted_[k]) +
                    " does not fit in " + Precision() + ".");
  }

  void Store(double x, double y, double weight) {
    Batch& batch = *batch_;
    batch.x[batch.size] = x;
    batch.y[batch.size] = y;
    batch.weight[batch.size] = weight;
    batch.line[batch.size] = line_number_;
    ++result_.points;
    if (++batch.size == batch.capacity) Flush();
  }

  bool Fail(PointReading::Outcome outcome, std::size_t line, std::string error) {
    result_.outcome = outcome;
    result_.line = line;
    result_.error = std::move(error);
    return false;
  }

  const PointColumns& columns_;
  const BatchSink& sink_;
  std::unique_ptr<Batch> batch_;
  PieceResult result_;
  bool stopped_ = false;
  std::size_t wanted_[3];
  std::size_t needed_;
  std::vector<unsigned char> slots_;  // for each column up to needed_, the slots it fills (bit k: wanted_[k])
  std::size_t line_number_ = 0;
  std::size_t widest_ = 0;
  std::size_t short_line_ = 0, short_count_ = 0;
  bool seen_first_ = false;
  Separator separator_ = Separator::kUnknown;
};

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

// ---- where the bytes come from

// The input: an open file, read at offsets when it is regular (seekable) and
// in order otherwise, or text in memory (file -1).
struct Source {
  int file = -1;
  bool seekable = false;
  std::string_view text;
  std::size_t size = 0;  // of a seekable file or of the text
};

// Up to n bytes from offset (in order, for a file that cannot seek); 0 at
// the end, -1 with errno on failure.
ssize_t ReadAt(const Source& source, std::size_t offset, char* out, std::size_t n) {
  if (source.file < 0) {
    if (offset >= source.text.size()) return 0;
    n = std::min(n, source.text.size() - offset);
    std::memcpy(out, source.text.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    const ssize_t got = source.seekable ? pread(source.file, out, n, static_cast<off_t>(offset))
                                        : read(source.file, out, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Feeds the lines of the bytes [begin, end) to reader. A piece ends at a line
// start or at the end of the input, where the last line may lack its
// newline; a file that cannot seek is read to its end, whatever end says.
void ParsePiece(const Source& source, std::size_t begin, std::size_t end, Reader& reader, std::vector<char>& buffer) {
  const bool bounded = source.seekable || source.file < 0;
  std::size_t offset = begin;
  std::size_t kept = 0;  // bytes of an unfinished line at the start of the buffer
  bool on = true;
  for (;;) {
    if (kept == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than the buffer
    const std::size_t room = buffer.size() - kept;
    const std::size_t want = bounded ? std::min(room, end - offset) : room;
    const ssize_t got = want == 0 ? 0 : ReadAt(source, offset, buffer.data() + kept, want);
    if (got < 0) {
      reader.FailToRead(std::strerror(errno));
      return;
    }
    offset += static_cast<std::size_t>(got);
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    const std::size_t start = reader.Lines(std::string_view(buffer.data(), filled), on);
    if (!on) return;
    kept = filled - start;
    std::memmove(buffer.data(), buffer.data() + start, kept);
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
// else just after the next newline, or the end of the input.
std::size_t NextLineStart(const Source& source, std::size_t offset, std::vector<char>& buffer) {
  if (offset == 0) return 0;
  for (std::size_t at = offset - 1; at < source.size;) {
    const ssize_t got = ReadAt(source, at, buffer.data(), std::min(buffer.size(), source.size - at));
    if (got <= 0) break;  // a read error shows when the piece is read
    const void* newline = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(got));
    if (newline != nullptr) return at + static_cast<std::size_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
    at += static_cast<std::size_t>(got);
  }
  return source.size;
}

// Where the first line that is not a comment ends (after its newline), or
// the end of the input: what the reader decides from the top of the file
// (the separator, whether that line holds names) is decided there.
std::size_t PreludeEnd(const Source& source, std::vector<char>& buffer) {
  bool comment = false, content = false;
  for (std::size_t at = 0; at < source.size;) {
    const ssize_t got = ReadAt(source, at, buffer.data(), std::min(buffer.size(), source.size - at));
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (c == '\n') {
        if (content) return at + static_cast<std::size_t>(i) + 1;
        comment = false;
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
std::vector<Span> SplitAtLines(const Source& source, unsigned pieces, std::vector<char>& buffer) {
  if (pieces <= 1) return {{0, source.size}};
  const std::size_t prelude = PreludeEnd(source, buffer);
  std::vector<Span> spans = {{0, prelude}};
  const std::size_t rest = source.size - prelude;
  std::size_t begin = prelude;
  for (unsigned k = 1; k <= pieces; ++k) {
    const std::size_t target = prelude + static_cast<std::size_t>(static_cast<unsigned long long>(rest) * k / pieces);
    const std::size_t end = k == pieces ? source.size : NextLineStart(source, std::max(target, begin), buffer);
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

std::size_t NeededColumns(const PointColumns& columns) {
  return std::max({columns.x, columns.y, columns.weight != 0 ? columns.weight : columns.sigma});
}

unsigned Cores(unsigned threads) { return threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency()); }

// ---- the points held

struct HeldPoints {
  std::vector<double> x, y, weight;
  std::vector<std::size_t> lines;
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
}

void Release(HeldPoints& points) { points = HeldPoints(); }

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
  }
}

// What the pieces found, in file order, as one reading of the whole would
// find it: the first bad line stops a reading, except that after a line too
// short only the widths of the lines count; at the end, a line too short is
// bad data when some line had the column, and a usage error when none had.
PointReading Combine(const std::vector<PieceResult>& results, std::size_t needed) {
  PointReading reading;
  std::size_t offset = 0, short_line = 0, short_count = 0, widest = 0;
  for (const PieceResult& result : results) {
    widest = std::max(widest, result.widest);
    const bool failed = result.outcome != PointReading::Outcome::kRead;
    if (failed && (result.outcome != PointReading::Outcome::kBadData || short_line == 0)) {
      reading.outcome = result.outcome;
      reading.line = result.line == 0 ? 0 : offset + result.line;
      reading.error = result.error;
      return reading;
    }
    if (short_line == 0 && result.short_line != 0) {
      short_line = offset + result.short_line;
      short_count = result.short_count;
    }
    if (failed) break;  // bad data after a short line: a line that has every column
    offset += result.lines;
  }
  if (short_line == 0) return reading;
  if (widest >= needed) {
    reading.outcome = PointReading::Outcome::kBadData;
    reading.line = short_line;
    reading.error = "expected " + std::to_string(needed) + " columns, found " + std::to_string(short_count) + ".";
  } else {
    reading.outcome = PointReading::Outcome::kMissingColumn;
    reading.error =
        "no line has a column " + std::to_string(needed) + " (the widest has " + std::to_string(widest) + ").";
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
  if (!holding.over.load() && holding.held.fetch_add(batch.size) + batch.size > holding.most) holding.over = true;
  if (holding.over.load()) return Release(points);
  Append(points, batch, keep_lines, holding.most);
}

struct PiecesRead {
  PointReading reading;
  std::vector<PointStream::Piece> pieces;
};

// Reads the input in pieces: the first, up to the first line that is not a
// comment, alone; the others at once on up to options.threads, each from
// the separator the first decided. A piece after one that has failed stops.
PiecesRead ReadInPieces(const Source& source, const PointColumns& columns, const ReadOptions& options,
                        unsigned pieces) {
  const std::size_t buffer_size = std::min(kBufferSize, std::max<std::size_t>(source.size + 1, 4096));
  std::vector<char> buffer(buffer_size);
  const std::vector<Span> spans = SplitAtLines(source, pieces, buffer);
  std::vector<PieceResult> results(spans.size());
  std::vector<HeldPoints> held(spans.size());
  Holding holding{options.most_points};
  std::atomic<std::size_t> first_failed{spans.size()};
  const auto read_piece = [&](std::size_t k, ReaderStart start, std::vector<char>& piece_buffer) {
    const std::size_t most = std::min(options.most_points, std::numeric_limits<std::size_t>::max() - kBatch) + kBatch;
    const std::size_t bound = MostPointsIn(spans[k].end - spans[k].begin, columns);
    Reserve(held[k], std::min(bound, most), columns.keep_lines);
    const BatchSink sink = [&, k](const Batch& batch) {
      Hold(holding, held[k], batch, columns.keep_lines);
      return first_failed.load() > k;
    };
    Reader reader(columns, start, sink, std::min(bound, kBatch));
    ParsePiece(source, spans[k].begin, spans[k].end, reader, piece_buffer);
    results[k] = reader.Result();
    if (results[k].outcome != PointReading::Outcome::kRead) {
      for (std::size_t failed = first_failed.load(); k < failed && !first_failed.compare_exchange_weak(failed, k);) {
      }
    }
    return reader.Start();
  };
  const ReaderStart after = read_piece(0, {}, buffer);
  std::atomic<std::size_t> next{1};
  const auto shares =
      static_cast<unsigned>(std::min<std::size_t>(std::min(Cores(options.threads), kMostReadThreads), spans.size() - 1));
  if (shares > 0) {
    fit::RunShares(shares, [&](unsigned share) {
      std::vector<char> own(share == 0 ? 0 : buffer_size);
      std::vector<char>& piece_buffer = share == 0 ? buffer : own;
      for (std::size_t k; (k = next.fetch_add(1)) < spans.size();) read_piece(k, after, piece_buffer);
    });
  }

  PiecesRead read;
  read.reading = Combine(results, NeededColumns(columns));
  if (read.reading.outcome != PointReading::Outcome::kRead) return read;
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
    Gather(read.reading, held, line_offsets, columns.keep_lines);
  }
  return read;
}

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

PointReading ReadInOrder(const Source& source, const PointColumns& columns, const ReadOptions& options) {
  HeldPoints held;
  Spill spill{options.temporary_folder, -1, {}};
  bool over = false;
  const BatchSink sink = [&](const Batch& batch) {
    if (!over && held.x.size() + batch.size <= options.most_points) {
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
  std::vector<char> buffer(kBufferSize);
  ParsePiece(source, 0, 0, reader, buffer);
  const PieceResult result = reader.Result();
  PointReading reading = Combine({result}, NeededColumns(columns));
  if (reading.outcome == PointReading::Outcome::kRead && !spill.error.empty()) {
    reading.outcome = PointReading::Outcome::kWriteError;
    reading.error = spill.error;
  }
  if (reading.outcome != PointReading::Outcome::kRead) {
    if (spill.file >= 0) close(spill.file);
    return reading;
  }
  reading.points = result.points;
  if (!over) {
    reading.x = std::move(held.x);
    reading.y = std::move(held.y);
    reading.weight = std::move(held.weight);
    reading.lines = std::move(held.lines);
    return reading;
  }
  reading.held = false;
  if (options.stream_beyond) {
    auto stream = std::make_shared<PointStream>();
    stream->file = spill.file;
    stream->doubles = true;
    stream->points = result.points;
    stream->columns = columns;
    reading.stream = std::move(stream);
  }
  return reading;
}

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
  fit::RunShares(shares, [&](unsigned share) {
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

long long ChangedNs(const struct stat& status) {
  return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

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
  fit::RunShares(shares, [&](unsigned share) {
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
      if (result.outcome == PointReading::Outcome::kReadError) return Fail(failure, "cannot read: " + result.error);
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

NumberParse ParseNumber(std::string_view field, double& value) {
  const char* const end = field.data() + field.size();
  const Scan scan = ScanNumber(field.data(), end, value);
  return scan.stop == end ? scan.parse : NumberParse::kNotANumber;
}

PointReading ReadPoints(const std::string& path, const PointColumns& columns, const ReadOptions& options) {
  const bool standard_input = path == "-";
  int file = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    PointReading reading;
    reading.outcome = PointReading::Outcome::kReadError;
    reading.error = std::strerror(errno);
    return reading;
  }
  struct stat status {};
  PointReading reading;
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
    const Source source{file, true, {}, static_cast<std::size_t>(status.st_size)};
    const unsigned pieces = options.pieces != 0           ? options.pieces
                            : source.size >= kSplitBytes ? std::min(Cores(options.threads), kMostReadThreads)
                                                         : 1;
    PiecesRead read = ReadInPieces(source, columns, options, pieces);
    reading = std::move(read.reading);
    if (reading.outcome == PointReading::Outcome::kRead && !reading.held && options.stream_beyond) {
      auto stream = std::make_shared<PointStream>();
      stream->file = file;
      stream->points = reading.points;
      stream->columns = columns;
      stream->pieces = std::move(read.pieces);
      stream->bytes = source.size;
      stream->changed_ns = ChangedNs(status);
      reading.stream = std::move(stream);
      file = -1;  // the stream's now
    }
  } else {
    reading = ReadInOrder(Source{file, false, {}, 0}, columns, options);
  }
  if (!standard_input && file >= 0) close(file);
  return reading;
}

PointReading ParsePoints(std::string_view text, const PointColumns& columns, const ReadOptions& options) {
  ReadOptions in_memory;
  in_memory.pieces = options.pieces;
  in_memory.threads = options.threads;
  return ReadInPieces(Source{-1, false, text, text.size()}, columns, in_memory, std::max(1u, options.pieces))
      .reading;
}
