/*
 * Reads points from a file, or from standard input for "-", in blocks through read(). It cuts each
 * block at its newlines and hands every line, in order, to a Reader. The Reader drops comments and
 * blank lines, takes the separator from the first line with content, may skip that line as a
 * header, and parses the wanted columns into floats. A sigma column is turned into a weight, and a
 * Point2D is appended. The first error fills outcome, line and error and stops the reading. Short
 * lines are judged only at the end, by Finish.
 */
#include "point_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

// The starting size of the read buffer, which doubles whenever a single unfinished line fills it.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// The shortest line that holds a point, "1 2\n": a bound on the number of
// points in a file of known size.
constexpr std::size_t kShortestLine = 4;

// Newline is not among these, since lines are already cut at it; '\r' is, so that CRLF lines trim
// cleanly.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The fields of a line, at most `wanted` of them, and how many it has in all.
struct Fields {
  // A column that the line lacks leaves its view empty. count includes the fields that were not
  // wanted.
  std::string_view field[3];  // x, y and weight or sigma, in the order asked for
  std::size_t count = 0;
};

// kUnknown only until the first line with content decides it for the whole input.
enum class Separator { kUnknown, kComma, kBlank };

// Calls visit(index, field) for each field, 1-based; returns the count.
template <typename Visit>
std::size_t SplitFields(std::string_view line, Separator separator, Visit visit) {
  std::size_t count = 0;
  // Every comma makes a field, so "1,,2" gives 3 fields, the middle one empty, and "1,2," gives 3
  // with an empty last field.
  if (separator == Separator::kComma) {
    for (std::size_t start = 0;;) {
      const std::size_t comma = line.find(',', start);
      const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
      visit(++count, Trimmed(line.substr(start, end - start)));
      if (comma == std::string_view::npos) return count;
      start = comma + 1;
    }
  }
  // Runs of blanks count as one separator, so blank-separated lines never yield empty fields: "1
  // 2" gives 2.
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    visit(++count, line.substr(start, i - start));
  }
  return count;
}

enum class NumberParse { kNumber, kNotANumber, kOutOfRange };

// from_chars takes no '+', so one is dropped here; "++1" and "" are not numbers. A text that is
// read whole but overflows a float, such as "1e50", is out of range, while "1e50x" is not a
// number. "inf" and "nan" parse, so Point checks finiteness.
NumberParse ParseFloat(std::string_view text, float& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return NumberParse::kNotANumber;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range && end == text.data() + text.size()) return NumberParse::kOutOfRange;
  if (error != std::errc() || end != text.data() + text.size()) return NumberParse::kNotANumber;
  return NumberParse::kNumber;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

class Reader {
 public:
  // The third wanted column is the weight if one is named, else the sigma; 0 means neither, and
  // every weight is then 1. needed_ is the widest column asked for: x = 1, y = 2 and sigma = 4
  // give 4.
  Reader(const PointColumns& columns, PointReading& reading) : columns_(columns), reading_(reading) {
    wanted_[0] = columns.x;
    wanted_[1] = columns.y;
    wanted_[2] = columns.weight != 0 ? columns.weight : columns.sigma;
    needed_ = std::max({wanted_[0], wanted_[1], wanted_[2]});
  }

  // Takes one line (without its newline); false once reading should stop.
  bool Line(std::string_view line) {
    // Counted before the comment and blank tests, so the numbers in errors match the input's own
    // lines.
    ++line_number_;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trimmed(line);
    if (line.empty()) return true;
    // A later line with commas, in an input found to be blank-separated, is still split at blanks.
    if (separator_ == Separator::kUnknown) {
      separator_ = line.find(',') != std::string_view::npos ? Separator::kComma : Separator::kBlank;
    }
    Fields fields;
    fields.count = SplitFields(line, separator_, [&](std::size_t index, std::string_view field) {
      for (int k = 0; k < 3; ++k) {
        if (wanted_[k] == index) fields.field[k] = field;
      }
    });
    // Taken before the header test, so a header's width also counts.
    widest_ = std::max(widest_, fields.count);
    if (!seen_first_) {
      seen_first_ = true;
      if (IsHeader(line)) return true;
    }
    // After the first short line no more points are kept. The remaining lines only widen widest_,
    // and Finish then fails either way.
    if (short_line_ != 0) return true;  // only looking for a line wide enough
    if (fields.count < needed_) {
      short_line_ = line_number_;
      short_count_ = fields.count;
      return true;
    }
    return Point(fields);
  }

  // At the end of the input: a line too short is bad data when some line had
  // the column, and a usage error when none had.
  void Finish() {
    // Nothing to judge without a short line, or once an earlier error has been recorded.
    if (short_line_ == 0 || reading_.outcome != PointReading::Outcome::kRead) return;
    if (widest_ >= needed_) {
      Fail(PointReading::Outcome::kBadData, short_line_,
           "expected " + std::to_string(needed_) + " columns, found " + std::to_string(short_count_) + ".");
    } else {
      Fail(PointReading::Outcome::kMissingColumn, 0,
           "no line has a column " + std::to_string(needed_) + " (the widest has " + std::to_string(widest_) + ").");
    }
  }

 private:
  // A first line none of whose fields is a number holds column names.
  bool IsHeader(std::string_view line) const {
    // An out-of-range field counts as a number here, so "1e50" does not make a line a header.
    bool any_number = false;
    SplitFields(line, separator_, [&](std::size_t, std::string_view field) {
      float ignored;
      if (ParseFloat(field, ignored) != NumberParse::kNotANumber) any_number = true;
    });
    return !any_number;
  }

  bool Number(const Fields& fields, int k, float& value) {
    const NumberParse parse = ParseFloat(fields.field[k], value);
    if (parse == NumberParse::kNumber) return true;
    const std::string column = std::to_string(wanted_[k]);
    if (parse == NumberParse::kOutOfRange) {
      return Fail(PointReading::Outcome::kBadData, line_number_,
                  "the number " + Quoted(fields.field[k]) + " in column " + column + " does not fit in a float.");
    }
    return Fail(PointReading::Outcome::kBadData, line_number_,
                "expected a number in column " + column + ", found " + Quoted(fields.field[k]) + ".");
  }

  bool Point(const Fields& fields) {
    float x, y, weight = 1;
    if (!Number(fields, 0, x) || !Number(fields, 1, y)) return false;
    for (int k = 0; k < 2; ++k) {
      if (!std::isfinite(k == 0 ? x : y)) {
        return Fail(PointReading::Outcome::kBadData, line_number_,
                    "expected a finite number in column " + std::to_string(wanted_[k]) + ", found " +
                        Quoted(fields.field[k]) + ".");
      }
    }
    if (wanted_[2] != 0) {
      float value;
      if (!Number(fields, 2, value)) return false;
      const std::string where = " in column " + std::to_string(wanted_[2]) + ", found " + Quoted(fields.field[2]);
      if (columns_.weight != 0) {
        // Zero is accepted. NaN fails the negated test.
        if (!(value >= 0) || std::isinf(value)) {
          return Fail(PointReading::Outcome::kBadData, line_number_,
                      "expected a weight (a finite number, 0 or more)" + where + ".");
        }
        weight = value;
      } else {
        if (!(value > 0) || std::isinf(value)) {
          return Fail(PointReading::Outcome::kBadData, line_number_,
                      "expected a standard deviation (a finite number above 0)" + where + ".");
        }
        // Squared in double so that the square cannot overflow or underflow a float first. Sigma =
        // 1e20 gives 1e-40, below the smallest normal float, and is refused.
        weight = static_cast<float>(1 / (double{value} * value));
        if (!std::isnormal(weight)) {
          return Fail(PointReading::Outcome::kBadData, line_number_,
                      "the standard deviation" + where + ", gives a weight 1 / sigma^2 that a float cannot hold.");
        }
      }
    }
    reading_.points.emplace_back(x, y, weight);
    return true;
  }

  // Returns false so that callers can return it and stop the reading.
  bool Fail(PointReading::Outcome outcome, std::size_t line, std::string error) {
    reading_.outcome = outcome;
    reading_.line = line;
    reading_.error = std::move(error);
    return false;
  }

  const PointColumns& columns_;
  PointReading& reading_;
  std::size_t wanted_[3];
  std::size_t needed_;
  std::size_t line_number_ = 0;
  std::size_t widest_ = 0;
  // 0 means no short line yet, since line numbers start at 1.
  std::size_t short_line_ = 0, short_count_ = 0;
  bool seen_first_ = false;
  Separator separator_ = Separator::kUnknown;
};

}  // namespace

PointReading ReadPoints(const std::string& path, const PointColumns& columns) {
  PointReading reading;
  const bool standard_input = path == "-";
  const int file = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    reading.outcome = PointReading::Outcome::kReadError;
    reading.error = std::strerror(errno);
    return reading;
  }
  // A regular file bounds the number of points: reserve it, untouched, so that
  // the points never move and take 12 bytes each.
  struct stat status {};
  // A 100-byte file reserves 26 points.
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
    reading.points.reserve(static_cast<std::size_t>(status.st_size) / kShortestLine + 1);
  }

  Reader reader(columns, reading);
  std::vector<char> buffer(kBufferSize);
  std::size_t kept = 0;  // bytes of an unfinished line at the start of the buffer
  bool reading_on = true;
  while (reading_on) {
    if (kept == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than the buffer
    // Reads into the space after the kept partial line, so it joins the next bytes.
    const ssize_t got = read(file, buffer.data() + kept, buffer.size() - kept);
    if (got < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      reading.outcome = PointReading::Outcome::kReadError;
      reading.error = std::strerror(errno);
      break;
    }
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (;;) {
      const void* newline = std::memchr(buffer.data() + start, '\n', filled - start);
      if (newline == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer.data());
      if (!reader.Line(std::string_view(buffer.data() + start, end - start))) {
        reading_on = false;
        break;
      }
      start = end + 1;
    }
    if (!reading_on) break;
    // The unfinished tail moves to the front so that the next read completes it.
    kept = filled - start;
    std::memmove(buffer.data(), buffer.data() + start, kept);
    if (got == 0) {
      // The last line may lack a newline. Its result is not needed, because the reading stops here
      // anyway.
      if (kept > 0) reader.Line(std::string_view(buffer.data(), kept));
      break;
    }
  }
  if (reading.outcome == PointReading::Outcome::kRead) reader.Finish();
  // Standard input is left open for the caller.
  if (!standard_input) close(file);
  return reading;
}
