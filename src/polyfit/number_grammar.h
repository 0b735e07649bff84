// The number grammar of polyfit's input: a line's fields (the separators,
// the quoting, the trimming), what a number is and the double it reads as,
// the texts that stand for a missing value, and which numbers a float holds.
// The reader's every path reads a field through these, so that the fast
// path and the general one, the file and the command line, agree. The
// functions a line's every field goes through are inline: they are the
// reading's inner loop.

#ifndef POLYFIT_NUMBER_GRAMMAR_H_
#define POLYFIT_NUMBER_GRAMMAR_H_

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

enum class NumberParse { kNumber, kNotANumber, kOutOfRange };

// Reads the whole of text as a number in a column is read, so that a number
// given on the command line means what it would in the file: kOutOfRange for
// one beyond a double's range, kNotANumber for anything that is not all
// number.
NumberParse ParseNumber(std::string_view text, double& value);

namespace polyfit_reader {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

inline std::string_view TrimmedBut(char kept, std::string_view text) {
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
inline const char* ClosingQuote(const char* open, const char* end) {
  const char* p = open + 1;
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return nullptr;
    if (p + 1 == end || p[1] != '"') return p;
    p += 2;  // "" stands for one quote
  }
  return nullptr;
}

// Where the content of a line with a quote ends: at its first '#' outside a
// quoted field, or at its end. Sets open when a quoted field is still open
// at the end (it then runs to the end, '#' and all).
std::size_t QuotedContentEnd(std::string_view line, Separator separator, char delimiter, bool& open);

// Past the blanks at p that are not the delimiter.
inline const char* SkipBlanks(const char* p, const char* end, char delimiter) {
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

// The text between a field's quotes, as it stands ("" still doubled): what a
// number or a missing value is read from. A field not quoted whole is itself.
inline std::string_view Inside(std::string_view field) {
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') return field.substr(1, field.size() - 2);
  return field;
}

// The texts that stand for a value not there: the empty field, R's NA, and
// NaN as R, numpy and spreadsheets write it, in any case.
inline bool IsMissing(std::string_view inside) {
  if (inside.empty() || inside == "NA") return true;
  if (inside.size() != 3) return false;
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(inside[0]) == 'n' && lower(inside[1]) == 'a' && lower(inside[2]) == 'n';
}

// Whether c is one of the ASCII digits: the only digits a number has, in any
// locale.
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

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
inline Scan ScanNumber(const char* const begin, const char* const end, double& value) {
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


inline bool FitsInAFloat(double value) {
  const auto rounded = static_cast<float>(value);
  return !std::isinf(rounded) && (rounded != 0 || value == 0);
}

// Whether a line's content, before any comment, has a comma outside quotes:
// the guess of the separator, made before the fields are known, counts every
// quote as opening or closing.
bool HasUnquotedComma(std::string_view line);

// A field as a name: without its quotes, each "" inside one ".
std::string Unquoted(std::string_view field);

}  // namespace polyfit_reader

#endif  // POLYFIT_NUMBER_GRAMMAR_H_
