// The line reader: takes polyfit's input a line at a time (the 1 MiB limit,
// the NUL byte, the byte-order mark), decides from the first line that is
// not a comment the separator and whether it names the columns, reads each
// point's fields by the number grammar (number_grammar.h), judges the
// point, and hands the points on in batches. Where the lines come from is
// the point source's (point_source.h); it feeds one Reader each piece.
// The class's members are defined here, in the class: Line and QuickPoint
// run for every line, and their callers inline them.

#ifndef POLYFIT_LINE_READER_H_
#define POLYFIT_LINE_READER_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iso_time.h"
#include "number_grammar.h"
#include "point_reading.h"
#include "wlsfit/weights.h"

namespace polyfit_reader {

inline constexpr std::size_t kBatch = kPointBatch;

inline constexpr char kOpenQuote[] =
    "a quoted field is still open at the end of the line (a field cannot hold a newline).";

// The line without a UTF-8 byte-order mark at its start.
std::string_view WithoutByteOrderMark(std::string_view line);

// User text quoted for a message (printable_text.h).
std::string Quoted(std::string_view text);

// So many bytes, in mebibytes when they are whole ones.
std::string Bytes(std::size_t bytes);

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
  // The further series' y (PointColumns::more_y): series s's at s * capacity.
  std::size_t more_series = 0;
  std::vector<double> more;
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
    if (!seen_first_ && columns_.y_from != 0) TakeColumnsToLast(line);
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
          if ((slots & kMoreSlot) != 0) {
            for (const std::size_t s : series_of_column_[index]) more_fields_[s] = field;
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
    return more_values_.empty() ? QuickPointOf<false>(line) : QuickPointOf<true>(line);
  }

  // kSeries: further series are read. Chosen once a line, so that the loop
  // over the fields of one y column carries no test for them.
  template <bool kSeries>
  bool QuickPointOf(std::string_view line) {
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
      if constexpr (kSeries) {
        if ((slots & kMoreSlot) != 0) {
          for (const std::size_t s : series_of_column_[index]) more_values_[s] = number;
        }
      }
    }
    // A quote left open after the fields read is bad data.
    if (std::memchr(p, '"', static_cast<std::size_t>(end - p)) != nullptr) return false;
    if constexpr (kSeries) {
      if (columns_.x_sigma && !XSigmaHolds(more_values_[0])) return false;
    }
    double weight;
    if (Judge(value, weight).problem != Problem::kNone) return false;
    // A later line too short is then bad data, not a column no line has.
    widest_ = std::max(widest_, needed_);
    if (first_wide_ == 0) first_wide_ = line_number_;
    Store<kSeries>(value[0], value[1], weight);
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
  // Inlined into each reading of a line, as it was before the quick path
  // had a second form for several series.
  [[gnu::always_inline]] Verdict Judge(const double value[3], double& weight) const {
    for (int k = 0; k < 3; ++k) {
      if (wanted_[k] != 0 && !Holds(value[k])) return {Problem::kDoesNotFit, k};
    }
    weight = value[2];
    if (columns_.weight != 0) {
      if (!(weight >= 0)) return {Problem::kBadWeight, 2};
    } else if (columns_.sigma != 0) {
      if (!(value[2] > 0)) return {Problem::kBadSigma, 2};
      weight = wls::WeightFromSigma(value[2]);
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
    for (const std::size_t column : columns_.more_y) needed_ = std::max(needed_, column);
    // One column may fill several slots (--x 1 --y 1, or a weight column that
    // is also y): both paths fill every slot that wants a column, from here.
    slots_.assign(needed_ + 1, 0);
    for (int k = 0; k < 3; ++k) {
      if (wanted_[k] != 0) slots_[wanted_[k]] |= static_cast<unsigned char>(1u << k);
    }
    TakeMoreSeries();
  }

  // The further series' columns: a slot bit of their own, so that the
  // reading of one y column tests one bit more and nothing else.
  void TakeMoreSeries() {
    const std::size_t count = columns_.more_y.size();
    if (count == 0 && series_of_column_.empty()) return;
    series_of_column_.assign(needed_ + 1, {});
    for (std::size_t s = 0; s < count; ++s) {
      slots_[columns_.more_y[s]] |= kMoreSlot;
      series_of_column_[columns_.more_y[s]].push_back(s);
    }
    more_fields_.assign(count, {});
    more_values_.assign(count, 0);
    // No point is stored before the columns are known (the header row or the
    // first line names them), so the batch is empty here. Its bytes stay
    // near those of one series' batch (kReadBytesPerThread), however many
    // series there are.
    Batch& batch = *batch_;
    if (batch.more_series != count) {
      const std::size_t room = std::max<std::size_t>(1, std::min(batch.capacity, kBatch * 4 / (4 + count)));
      batch_ = std::make_unique<Batch>(room);
      batch_->more_series = count;
      batch_->more.assign(room * count, 0);
    }
  }

  // With y_from: every column from it to the last field of the first line
  // that is not a comment is a series of its own.
  void TakeColumnsToLast(std::string_view line) {
    const std::size_t fields = SplitFields(line, separator_, delimiter_, static_cast<std::size_t>(-1),
                                           [](std::size_t, std::string_view) {});
    const std::size_t from = columns_.y_from;
    columns_.y_from = 0;
    for (std::size_t column = from; column <= fields; ++column) {
      columns_.more_y.push_back(column);
      columns_.more_y_names.emplace_back();
    }
    TakeColumns();
  }

  bool Named() const {
    return !columns_.x_name.empty() || !columns_.y_name.empty() || !columns_.weight_name.empty() ||
           !columns_.sigma_name.empty() ||
           std::any_of(columns_.more_y_names.begin(), columns_.more_y_names.end(),
                       [](const std::string& name) { return !name.empty(); });
  }
  const std::string& FirstName() const {
    for (const std::string* name : {&columns_.x_name, &columns_.y_name}) {
      if (!name->empty()) return *name;
    }
    for (const std::string& name : columns_.more_y_names) {
      if (!name.empty()) return name;
    }
    for (const std::string* name : {&columns_.weight_name}) {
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
    std::vector<std::pair<std::string*, std::size_t*>> named = {{&columns_.x_name, &columns_.x},
                                                                {&columns_.y_name, &columns_.y}};
    for (std::size_t s = 0; s < columns_.more_y.size(); ++s) {
      named.emplace_back(&columns_.more_y_names[s], &columns_.more_y[s]);
    }
    named.insert(named.end(), {{&columns_.weight_name, &columns_.weight}, {&columns_.sigma_name, &columns_.sigma}});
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
      if (k == 1 && columns_.series && columns_.omit_missing && IsMissing(Inside(fields.field[1]))) {
        value[1] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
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
    for (std::size_t s = 0; s < more_fields_.size(); ++s) {
      const std::string_view inside = Inside(more_fields_[s]);
      const NumberParse parse = ParseNumber(inside, more_values_[s]);
      if (parse == NumberParse::kOutOfRange) return MoreDoesNotFit(s);
      if (parse == NumberParse::kNumber) {
        if (columns_.x_sigma && !XSigmaHolds(more_values_[s])) return BadXSigma(s);
        continue;
      }
      if (!(columns_.omit_missing && IsMissing(inside))) {
        return Fail(PointReading::Outcome::kBadData, line_number_,
                    "expected a number in column " + std::to_string(columns_.more_y[s]) + ", found " +
                        Quoted(more_fields_[s]) + ".");
      }
      more_values_[s] = std::numeric_limits<double>::quiet_NaN();
      // A missing sigma of x leaves the line out as a missing y would: the
      // fit has no point without it.
      if (columns_.x_sigma) missing = true;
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

  // 0 is an exact x (a weight of infinity, which the fit takes as such);
  // any other sigma must give a weight a double holds, as --sigma's must.
  static bool XSigmaHolds(double sigma) {
    return sigma == 0 || (wls::SigmaGivesWeight(sigma) && wls::WeightFromSigma(sigma) > 0);
  }

  bool BadXSigma(std::size_t s) {
    const std::string where =
        " in column " + std::to_string(columns_.more_y[s]) + ", found " + Quoted(more_fields_[s]);
    if (!(more_values_[s] >= 0)) {
      return Fail(PointReading::Outcome::kBadData, line_number_,
                  "expected a standard deviation of x (a finite number, 0 or more)" + where + ".");
    }
    return Fail(PointReading::Outcome::kBadData, line_number_,
                "the standard deviation of x" + where + ", gives a weight 1 / sigma^2 beyond a double's range.");
  }

  bool MoreDoesNotFit(std::size_t s) {
    return Fail(PointReading::Outcome::kBadData, line_number_,
                "the number " + Quoted(more_fields_[s]) + " in column " + std::to_string(columns_.more_y[s]) +
                    " does not fit in " + Precision() + ".");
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

  template <bool kSeries = true>
  void Store(double x, double y, double weight) {
    Batch& batch = *batch_;
    batch.x[batch.size] = x;
    batch.y[batch.size] = y;
    batch.weight[batch.size] = weight;
    batch.line[batch.size] = line_number_;
    if constexpr (kSeries) {
      for (std::size_t s = 0; s < batch.more_series; ++s) batch.more[s * batch.capacity + batch.size] = more_values_[s];
    }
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
  static constexpr unsigned char kMoreSlot = 8;  // the column of one or more of the further series
  std::vector<std::vector<std::size_t>> series_of_column_;  // for each column, the further series it gives
  std::vector<std::string_view> more_fields_;
  std::vector<double> more_values_;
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

}  // namespace polyfit_reader

#endif  // POLYFIT_LINE_READER_H_
