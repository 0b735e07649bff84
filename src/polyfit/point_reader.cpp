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
#include <new>
#include <string_view>
#include <thread>

#ifdef POLYFIT_HAVE_ZLIB
#include <zlib.h>
#endif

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

std::string_view TrimmedBut(char kept, std::string_view text) {
  while (!text.empty() && IsBlank(text.front()) && text.front() != kept) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()) && text.back() != kept) text.remove_suffix(1);
  return text;
}

// The fields of a line, at most `wanted` of them, and how many it has in all.
struct Fields {
  std::string_view field[3];  // x, y and weight or sigma, in the order asked for
  std::size_t count = 0;
};

// kComma: one character ends each field, a comma unless another is asked for.
enum class Separator { kUnknown, kComma, kBlank };

// Where a quoted field that opens at `open` (its first quote) closes: the
// quote after it that is not doubled, or nullptr when the line ends first.
const char* ClosingQuote(const char* open, const char* end) {
  const char* p = open + 1;
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return nullptr;
    if (p + 1 == end || p[1] != '"') return p;
    p += 2;  // "" stands for one quote
  }
  return nullptr;
}

std::size_t QuotedContentEnd(std::string_view line, Separator separator, char delimiter, bool& open);

// Past the blanks at p that are not the delimiter.
const char* SkipBlanks(const char* p, const char* end, char delimiter) {
  while (p < end && IsBlank(*p) && *p != delimiter) ++p;
  return p;
}

// Calls visit(index, field) for each field, 1-based, up to the field `last`;
// returns how many fields it saw. A field is given as it stands, trimmed,
// with its quotes: a quote that starts a field hides the separators up to
// its closing one. Sets *open when a quoted field is still open at the end,
// among the fields seen or those after them.
template <typename Visit>
std::size_t SplitFields(std::string_view line, Separator separator, char delimiter, std::size_t last, Visit visit,
                        bool* open = nullptr) {
  std::size_t count = 0;
  const char* p = line.data();
  const char* const end = p + line.size();
  bool left_open = false;
  // The fields not split may hold a quote only a whole scan can judge; most
  // lines have none, which one memchr of the rest shows.
  const auto rest = [&](const char* from) {
    if (open == nullptr) return count;
    if (!left_open && from != end && std::memchr(from, '"', static_cast<std::size_t>(end - from)) != nullptr) {
      QuotedContentEnd(std::string_view(from, static_cast<std::size_t>(end - from)), separator, delimiter, left_open);
    }
    *open = left_open;
    return count;
  };
  const auto skip_quoted = [&](const char* from) {
    const char* const close = ClosingQuote(from, end);
    if (close == nullptr) left_open = true;
    return close != nullptr ? close + 1 : end;
  };
  if (separator == Separator::kComma) {
    for (;;) {
      const char* const lead = SkipBlanks(p, end, delimiter);
      const char* const from = lead < end && *lead == '"' ? skip_quoted(lead) : lead;
      const char* found = static_cast<const char*>(std::memchr(from, delimiter, static_cast<std::size_t>(end - from)));
      const char* stop = found != nullptr ? found : end;
      while (stop > from && IsBlank(stop[-1])) --stop;
      visit(++count, std::string_view(lead, static_cast<std::size_t>(stop - lead)));
      if (found == nullptr) return rest(end);
      if (count == last) return rest(found + 1);
      p = found + 1;
    }
  }
  while (p < end && count < last) {
    while (p < end && IsBlank(*p)) ++p;
    if (p == end) break;
    const char* const start = p;
    if (*p == '"') p = skip_quoted(p);
    while (p < end && !IsBlank(*p)) ++p;
    visit(++count, std::string_view(start, static_cast<std::size_t>(p - start)));
  }
  return rest(p);
}

// Where the content of a line with a quote ends: at its first '#' outside a
// quoted field, or at its end. Sets open when a quoted field is still open
// at the end (it then runs to the end, '#' and all).
std::size_t QuotedContentEnd(std::string_view line, Separator separator, char delimiter, bool& open) {
  open = false;
  const char* p = line.data();
  const char* const end = p + line.size();
  bool field_start = true;
  for (; p < end; ++p) {
    const bool blank = IsBlank(*p) && !(separator == Separator::kComma && *p == delimiter);
    if (*p == '#') break;
    if (field_start && blank) continue;
    if (field_start && *p == '"') {
      const char* const close = ClosingQuote(p, end);
      if (close == nullptr) {
        open = true;
        return line.size();
      }
      p = close;
      field_start = false;
      continue;
    }
    field_start = separator == Separator::kComma ? *p == delimiter : blank;
  }
  return static_cast<std::size_t>(p - line.data());
}

// Whether a line's content, before any comment, has a comma outside quotes:
// the guess of the separator, made before the fields are known, counts every
// quote as opening or closing.
bool HasUnquotedComma(std::string_view line) {
  bool inside = false;
  for (const char c : line) {
    if (c == '"') inside = !inside;
    if (!inside && c == '#') return false;
    if (!inside && c == ',') return true;
  }
  return false;
}

// The text between a field's quotes, as it stands ("" still doubled): what a
// number or a missing value is read from. A field not quoted whole is itself.
std::string_view Inside(std::string_view field) {
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') return field.substr(1, field.size() - 2);
  return field;
}

// A field as a name: without its quotes, each "" inside one ".
std::string Unquoted(std::string_view field) {
  const std::string_view inside = Inside(field);
  if (inside.size() == field.size()) return std::string(field);
  std::string name;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    name += inside[i];
    if (inside[i] == '"' && i + 1 < inside.size() && inside[i + 1] == '"') ++i;
  }
  return name;
}

// The texts that stand for a value not there: the empty field, R's NA, and
// NaN as R, numpy and spreadsheets write it, in any case.
bool IsMissing(std::string_view inside) {
  if (inside.empty() || inside == "NA") return true;
  if (inside.size() != 3) return false;
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(inside[0]) == 'n' && lower(inside[1]) == 'a' && lower(inside[2]) == 'n';
}

std::string_view WithoutByteOrderMark(std::string_view line) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
  return line;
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

const char kOpenQuote[] = "a quoted field is still open at the end of the line (a field cannot hold a newline).";

// So many bytes, in mebibytes when they are whole ones.
std::string Bytes(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

const char kChangedWhileRead[] = "the file changed while it was read: read it again once it is written.";
const char kNoMemory[] = "out of memory reading the points.";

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
  bool short_open = false;  // whether a quote left open made it so
  std::size_t missing = 0;  // lines left out for a missing value
  std::vector<std::string> names;  // of the header row, in a piece from the top
  // ';' or a tab on the first line the guessed separator left one field in:
  // the likely separator, for the message when no line has the columns.
  char other_separator = 0;
  // The bad data is a line not read at all (too long, or not text): it
  // stops the reading even after a line too short, as the serial read stops.
  bool unreadable = false;
  std::size_t first_wide = 0;  // the first line with every column read
  bool decided = false;        // a line too short, then one wide enough: the reading stopped there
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
    at_top_ = !start.after_first;
    separator_ = start.separator;
    origin_ = columns.time_origin;
    if (columns.delimiter != 0) {
      separator_ = columns.delimiter == ' ' ? Separator::kBlank : Separator::kComma;
      delimiter_ = columns.delimiter;
    }
    TakeColumns();
  }

  // Takes one line (without its newline); false once reading should stop.
  bool Line(std::string_view line) {
    ++line_number_;
    if (line.size() > most_line_bytes_) {
      return Unreadable("a line longer than " + Bytes(most_line_bytes_) +
                        ", the most a line may hold: is the input text?");
    }
    if (may_hold_nul_ && std::memchr(line.data(), '\0', line.size()) != nullptr) {
      return Unreadable("a NUL byte, which no line of text holds.");
    }
    if (at_top_) {
      at_top_ = false;
      line = WithoutByteOrderMark(line);
    }
    if (separator_ == Separator::kBlank && seen_first_ && short_line_ == 0 && QuickPoint(line)) return !stopped_;
    // The first line's quotes may hide the comma the separator is guessed by.
    if (separator_ == Separator::kUnknown && std::memchr(line.data(), '"', line.size()) != nullptr) {
      separator_ = HasUnquotedComma(line) ? Separator::kComma : Separator::kBlank;
    }
    // A quote before a '#' may hide it; the split finds the quotes after.
    std::size_t hash = line.find('#');
    bool open = false;
    if (hash != std::string_view::npos && std::memchr(line.data(), '"', hash) != nullptr) {
      hash = QuotedContentEnd(line, separator_, delimiter_, open);
    }
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // A tab that separates is a field's end, not a blank to trim: a line
    // that starts with one has an empty first field.
    line = separator_ == Separator::kComma && delimiter_ == '\t' ? TrimmedBut('\t', line) : Trimmed(line);
    if (line.empty()) return true;
    if (separator_ == Separator::kUnknown) {
      separator_ = line.find(',') != std::string_view::npos ? Separator::kComma : Separator::kBlank;
    }
    Fields fields;
    // Before the first point every field counts: a line of names may be the
    // widest; after it, the fields past the last one wanted are not read.
    const std::size_t last = seen_first_ ? needed_ : static_cast<std::size_t>(-1);
    bool open_in_content = false;
    fields.count = SplitFields(
        line, separator_, delimiter_, last,
        [&](std::size_t index, std::string_view field) {
          const unsigned slots = index < slots_.size() ? slots_[index] : 0u;
          for (int k = 0; k < 3; ++k) {
            if ((slots >> k) & 1u) fields.field[k] = field;
          }
        },
        &open_in_content);
    open = open || open_in_content;
    widest_ = std::max(widest_, fields.count);
    if (fields.count == 1 && columns_.delimiter == 0 && result_.other_separator == 0) {
      result_.other_separator = line.find(';') != std::string_view::npos    ? ';'
                                : line.find('\t') != std::string_view::npos ? '\t'
                                                                            : 0;
    }
    if (!seen_first_) {
      seen_first_ = true;
      if (open) return OpenQuote();
      if (IsHeader(line)) return TakeNames(line);
      if (Named()) {
        return Fail(PointReading::Outcome::kMissingColumn, 0,
                    "a column is asked for by its name, " + Quoted(FirstName()) +
                        ", but the first line holds numbers, not a header row of names.");
      }
    }
    if (fields.count >= needed_ && first_wide_ == 0) first_wide_ = line_number_;
    if (short_line_ != 0) {
      // Only looking for a line wide enough, which makes the short one bad
      // data: nothing after it can change that, and nothing is read.
      if (fields.count < needed_) return true;
      decided_ = true;
      return false;
    }
    if (fields.count < needed_) {
      short_line_ = line_number_;
      short_count_ = fields.count;
      short_open_ = open;
      return true;
    }
    // Bad data only where a point is read, as any other, so that a reading in
    // pieces finds the same first bad line.
    if (open) return OpenQuote();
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
      // A quoted field may hold blanks: the fields are then not where the
      // blanks are. (A number holds no quote: one in a field read stops it.)
      if (*p == '"') return false;
      if (slots == 0) {
        while (p < end && !IsBlank(*p) && *p != '#') ++p;
        continue;
      }
      double number;
      if (columns_.x_time && (slots & 1u) != 0) {
        // A time is no number for the other slots: the general path says so.
        if (slots != 1u) return false;
        const char* const start = p;
        while (p < end && !IsBlank(*p) && *p != '#') ++p;
        if (!TimeX(std::string_view(start, static_cast<std::size_t>(p - start)), number).empty()) return false;
        value[0] = number;
        continue;
      }
      const Scan scan = ScanNumber(p, end, number);
      p = scan.stop;
      // A number holds no blank and no '#': stopping before one is stopping
      // at the field's end.
      if (scan.parse != NumberParse::kNumber || (p < end && !IsBlank(*p) && *p != '#')) return false;
      for (int k = 0; k < 3; ++k) {
        if ((slots >> k) & 1u) value[k] = number;
      }
    }
    // A quote left open after the fields read is bad data.
    if (std::memchr(p, '"', static_cast<std::size_t>(end - p)) != nullptr) return false;
    double weight;
    if (Judge(value, weight).problem != Problem::kNone) return false;
    // A later line too short is then bad data, not a column no line has.
    widest_ = std::max(widest_, needed_);
    if (first_wide_ == 0) first_wide_ = line_number_;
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

  void LimitLines(std::size_t most_line_bytes) { most_line_bytes_ = most_line_bytes; }
  std::size_t MostLineBytes() const { return most_line_bytes_; }
  // The bytes to come hold a NUL somewhere: from now on each line is looked
  // through for one, which text never needs.
  void MayHoldNul() { may_hold_nul_ = true; }

  PieceResult Result() const {
    PieceResult result = result_;
    result.lines = line_number_;
    result.widest = widest_;
    result.short_line = short_line_;
    result.short_count = short_count_;
    result.short_open = short_open_;
    result.first_wide = first_wide_;
    result.decided = decided_;
    return result;
  }
  ReaderStart Start() const { return {seen_first_, separator_}; }
  const std::optional<IsoTime>& Origin() const { return origin_; }
  // The columns by number, once a header row has given the names theirs.
  const PointColumns& Columns() const { return columns_; }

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

  // The slots of the columns: what both paths read a line by.
  void TakeColumns() {
    wanted_[0] = columns_.x;
    wanted_[1] = columns_.y;
    wanted_[2] = columns_.weight != 0 ? columns_.weight : columns_.sigma;
    needed_ = std::max({wanted_[0], wanted_[1], wanted_[2]});
    // One column may fill several slots (--x 1 --y 1, or a weight column that
    // is also y): both paths fill every slot that wants a column, from here.
    slots_.assign(needed_ + 1, 0);
    for (int k = 0; k < 3; ++k) {
      if (wanted_[k] != 0) slots_[wanted_[k]] |= static_cast<unsigned char>(1u << k);
    }
  }

  bool Named() const {
    return !columns_.x_name.empty() || !columns_.y_name.empty() || !columns_.weight_name.empty() ||
           !columns_.sigma_name.empty();
  }
  const std::string& FirstName() const {
    for (const std::string* name : {&columns_.x_name, &columns_.y_name, &columns_.weight_name}) {
      if (!name->empty()) return *name;
    }
    return columns_.sigma_name;
  }

  // A first line none of whose fields is a number holds column names.
  bool IsHeader(std::string_view line) const {
    bool any_number = false;
    SplitFields(line, separator_, delimiter_, static_cast<std::size_t>(-1), [&](std::size_t, std::string_view field) {
      double ignored;
      IsoTime time;
      if (ParseNumber(Inside(field), ignored) != NumberParse::kNotANumber) any_number = true;
      if (columns_.x_time && ParseIsoTime(Inside(field), time).empty()) any_number = true;
    });
    return !any_number;
  }

  // Keeps the header row's names and gives each column asked for by name its
  // number: the first name that matches exactly, and only one may.
  bool TakeNames(std::string_view line) {
    SplitFields(line, separator_, delimiter_, static_cast<std::size_t>(-1),
                [&](std::size_t, std::string_view field) { result_.names.push_back(Unquoted(field)); });
    const std::pair<std::string*, std::size_t*> named[] = {{&columns_.x_name, &columns_.x},
                                                           {&columns_.y_name, &columns_.y},
                                                           {&columns_.weight_name, &columns_.weight},
                                                           {&columns_.sigma_name, &columns_.sigma}};
    for (const auto& [name, column] : named) {
      if (name->empty()) continue;
      const auto found = std::find(result_.names.begin(), result_.names.end(), *name);
      if (found == result_.names.end()) {
        return Fail(PointReading::Outcome::kMissingColumn, 0,
                    "no column of the header row is named " + Quoted(*name) + " (its names: " + NameList() + ").");
      }
      const auto index = static_cast<std::size_t>(found - result_.names.begin());
      if (const auto again = std::find(found + 1, result_.names.end(), *name); again != result_.names.end()) {
        return Fail(PointReading::Outcome::kMissingColumn, 0,
                    "columns " + std::to_string(index + 1) + " and " +
                        std::to_string(again - result_.names.begin() + 1) + " of the header row are both named " +
                        Quoted(*name) + ": give the column's number instead.");
      }
      *column = index + 1;
      name->clear();
    }
    TakeColumns();
    return true;
  }

  // The header row's names for a message: the first few, quoted.
  std::string NameList() const {
    constexpr std::size_t kMostNames = 20;
    std::string list;
    for (std::size_t i = 0; i < std::min(result_.names.size(), kMostNames); ++i) {
      list += (i ? ", " : "") + Quoted(result_.names[i]);
    }
    if (result_.names.size() > kMostNames) list += ", ...";
    return list;
  }

  bool Point(const Fields& fields) {
    double value[3] = {0, 0, 1};
    bool missing = false;
    for (int k = 0; k < 3; ++k) {
      if (wanted_[k] == 0) continue;
      const std::string_view inside = Inside(fields.field[k]);
      // A missing x goes as any missing value; a time is read only once it is
      // not.
      if (k == 0 && columns_.x_time && !(columns_.omit_missing && IsMissing(inside))) {
        const std::string why = TimeX(inside, value[0]);
        if (why.empty()) continue;
        return Fail(PointReading::Outcome::kBadData, line_number_,
                    "expected an ISO 8601 date or time in column " + std::to_string(wanted_[0]) + ", found " +
                        Quoted(fields.field[0]) + ": " + why + ".");
      }
      const NumberParse parse = ParseNumber(inside, value[k]);
      if (parse == NumberParse::kOutOfRange) return DoesNotFit(fields, k);
      // A line with a missing value goes only if nothing else in it is wrong:
      // the fields are judged in their order, and a later one may be.
      if (parse == NumberParse::kNotANumber && columns_.omit_missing && IsMissing(inside)) {
        missing = true;
        continue;
      }
      if (parse == NumberParse::kNotANumber) {
        return Fail(PointReading::Outcome::kBadData, line_number_,
                    "expected a number in column " + std::to_string(wanted_[k]) + ", found " +
                        Quoted(fields.field[k]) + ".");
      }
    }
    if (missing) {
      ++result_.missing;
      return true;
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

  bool OpenQuote() { return Fail(PointReading::Outcome::kBadData, line_number_, kOpenQuote); }

  bool DoesNotFit(const Fields& fields, int k) {
    return Fail(PointReading::Outcome::kBadData, line_number_,
                "the number " + Quoted(fields.field[k]) + " in column " + std::to_string(wanted_[k]) +
                    " does not fit in " + Precision() + ".");
  }

  // The days of a time since the origin: that of the first point read,
  // unless the columns give one. Returns an empty string, or why the field
  // is not a time.
  std::string TimeX(std::string_view field, double& x) {
    IsoTime time;
    std::string why = ParseIsoTime(field, time);
    if (!why.empty()) return why;
    if (!origin_) origin_ = time;
    x = DaysBetween(*origin_, time);
    return why;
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

  bool Unreadable(std::string error) {
    result_.unreadable = true;
    return Fail(PointReading::Outcome::kBadData, line_number_, std::move(error));
  }

  bool Fail(PointReading::Outcome outcome, std::size_t line, std::string error) {
    result_.outcome = outcome;
    result_.line = line;
    result_.error = std::move(error);
    return false;
  }

  PointColumns columns_;  // by number once the header row has named them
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
  bool short_open_ = false;
  bool seen_first_ = false;
  bool at_top_ = false;  // before the input's first line, where a byte-order mark may be
  Separator separator_ = Separator::kUnknown;
  std::optional<IsoTime> origin_;
  char delimiter_ = ',';  // with kComma
  std::size_t most_line_bytes_ = kMostLineBytes;
  bool may_hold_nul_ = false;
  std::size_t first_wide_ = 0;
  bool decided_ = false;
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
  return columns;
}

std::size_t NeededColumns(const PointColumns& columns) {
  return std::max({columns.x, columns.y, columns.weight != 0 ? columns.weight : columns.sigma});
}

unsigned Cores(unsigned threads) { return wls::internal::ThreadsAsked(threads); }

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
  if (!holding.over.load() && holding.held.fetch_add(batch.size) + batch.size > holding.most) holding.over = true;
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

struct PiecesRead {
  PointReading reading;
  std::vector<PointStream::Piece> pieces;
  PointColumns columns;  // by number, as the first piece found them
};

// Reads the input in pieces: the first, up to the first line that is not a
// comment, alone; the others at once on up to options.threads, each from
// the separator the first decided. A piece after one that has failed stops.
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

// The spill's file, opened inside, is closed when the memory runs out: it
// is only ever kept by the stream a reading that succeeds returns.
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

enum class Compression { kNone, kGzip, kXz, kBzip2, kZstd };

// The bytes each form starts with; bzip2's are followed by a block's or the
// stream end's, so that a line of text starting "BZh" is not taken for one.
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

constexpr std::size_t kMagicBytes = 10;

// Why compressed input is not read, or "" when it is.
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

namespace {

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
