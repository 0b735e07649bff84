// libFuzzer target: arbitrary bytes as a file of points, read with several
// choices of columns (a column named twice, weights, sigmas, float
// precision, missing values left out, a delimiter given, columns by name).
// Stops when ParsePoints reads points or refuses on a line unlike a plain
// reference reader, unlike itself on the same file with commas, or
// unlike itself reading the file in pieces (on one thread, and on two), or,
// with a most line length these inputs reach, unlike the reference.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "point_reader.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// The part of a line before its comment, trimmed.
std::string_view Content(std::string_view line) { return Trim(line.substr(0, line.find('#'))); }

std::vector<std::string_view> Split(std::string_view content, bool commas) {
  std::vector<std::string_view> fields;
  if (commas) {
    for (;;) {
      const std::size_t comma = content.find(',');
      fields.push_back(Trim(content.substr(0, comma)));
      if (comma == std::string_view::npos) return fields;
      content.remove_prefix(comma + 1);
    }
  }
  std::size_t i = 0;
  while (i < content.size()) {
    if (IsBlank(content[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < content.size() && !IsBlank(content[i])) ++i;
    fields.push_back(content.substr(start, i - start));
  }
  return fields;
}

// An empty field, NA, or NaN in any case.
bool Missing(std::string_view field) {
  if (field.empty() || field == "NA") return true;
  return field.size() == 3 && (field[0] | 0x20) == 'n' && (field[1] | 0x20) == 'a' && (field[2] | 0x20) == 'n';
}

enum class Number { kYes, kNo, kOutOfRange };

// The grammar as the help states it, checked character by character, then
// std::from_chars for the value.
Number ReadNumber(std::string_view text, double& value) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t unsigned_start = i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return Number::kNo;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t power_start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == power_start) return Number::kNo;
  }
  if (i != text.size()) return Number::kNo;
  const char* const first = text[0] == '+' ? text.data() + unsigned_start : text.data();
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (end != text.data() + text.size()) return Number::kNo;
  if (error == std::errc::result_out_of_range) return Number::kOutOfRange;
  return error == std::errc() ? Number::kYes : Number::kNo;
}

bool FitsIn(double value, bool single) {
  if (!single) return true;
  const auto rounded = static_cast<float>(value);
  return !std::isinf(rounded) && (rounded != 0 || value == 0);
}

// Straightforward: every line split whole, every wanted field read on its own;
// a line longer than most_line_bytes, or holding a NUL, stops the reading
// wherever it is, unless a line too short and then one wide enough came first.
PointReading Reference(std::string_view text, const PointColumns& columns, std::size_t most_line_bytes) {
  PointReading reading;
  const std::size_t wanted[3] = {columns.x, columns.y, columns.weight != 0 ? columns.weight : columns.sigma};
  const std::size_t needed = std::max({wanted[0], wanted[1], wanted[2]});
  bool decided = false, commas = false, first = true;
  std::size_t widest = 0, short_line = 0, short_count = 0, number = 0;
  for (const std::string_view line : Lines(text)) {
    ++number;
    if (line.size() > most_line_bytes || line.find('\0') != std::string_view::npos) {
      reading.outcome = PointReading::Outcome::kBadData;
      reading.line = number;
      return reading;
    }
    const std::string_view content = Content(line);
    if (content.empty()) continue;
    if (!decided) decided = true, commas = content.find(',') != std::string_view::npos;
    const std::vector<std::string_view> fields = Split(content, commas);
    widest = std::max(widest, fields.size());
    if (first) {
      first = false;
      double ignored;
      if (std::all_of(fields.begin(), fields.end(),
                      [&](std::string_view field) { return ReadNumber(field, ignored) == Number::kNo; })) {
        continue;
      }
    }
    // Past a line too short, only until a line wide enough decides it.
    if (short_line != 0) {
      if (fields.size() >= needed) break;
      continue;
    }
    if (fields.size() < needed) {
      short_line = number, short_count = fields.size();
      continue;
    }
    double value[3] = {0, 0, 1};
    bool bad = false, missing = false;
    for (int k = 0; k < 3 && !bad; ++k) {
      if (wanted[k] == 0) continue;
      const Number number = ReadNumber(fields[wanted[k] - 1], value[k]);
      if (number == Number::kNo && columns.omit_missing && Missing(fields[wanted[k] - 1])) {
        missing = true;
      } else {
        bad = number != Number::kYes;
      }
    }
    if (!bad && missing) {
      ++reading.missing_omitted;
      continue;
    }
    for (int k = 0; k < 3 && !bad; ++k) bad = wanted[k] != 0 && !FitsIn(value[k], columns.single_precision);
    double weight = value[2];
    if (!bad && columns.weight != 0) bad = !(weight >= 0);
    if (!bad && columns.weight == 0 && columns.sigma != 0) {
      weight = 1 / (value[2] * value[2]);
      bad = !(value[2] > 0) ||
            !(columns.single_precision ? std::isnormal(static_cast<float>(weight)) : std::isnormal(weight));
    }
    if (bad) {
      reading.outcome = PointReading::Outcome::kBadData;
      reading.line = number;
      return reading;
    }
    reading.x.push_back(value[0]);
    reading.y.push_back(value[1]);
    reading.weight.push_back(weight);
  }
  if (short_line != 0) {
    reading.outcome = widest >= needed ? PointReading::Outcome::kBadData : PointReading::Outcome::kMissingColumn;
    reading.line = widest >= needed ? short_line : 0;
  }
  return reading;
}

// The same file with commas: each run of blanks between fields becomes one
// comma, the blanks around the fields and every comment stay. Equivalent only
// for a file without commas whose first line with fields has two or more
// (else the file with commas would be read as one of blanks); empty text
// otherwise.
std::string WithCommas(std::string_view text) {
  // Quotes hide blanks; a comma after a byte-order mark is no longer first.
  if (text.find_first_of(",\"") != std::string_view::npos || text.rfind("\xEF\xBB\xBF", 0) == 0) return {};
  std::string out;
  bool first = true;
  for (const std::string_view line : Lines(text)) {
    const std::size_t hash = std::min(line.find('#'), line.size());
    const std::string_view before = line.substr(0, hash);
    const std::vector<std::string_view> fields = Split(before, false);
    if (first && !fields.empty()) {
      if (fields.size() < 2) return {};
      first = false;
    }
    const std::size_t lead = fields.empty() ? before.size() : static_cast<std::size_t>(fields.front().data() - before.data());
    out += before.substr(0, lead);
    for (std::size_t i = 0; i < fields.size(); ++i) out += std::string(i == 0 ? "" : ",") + std::string(fields[i]);
    if (!fields.empty()) out += before.substr(static_cast<std::size_t>(fields.back().data() + fields.back().size() - before.data()));
    out += line.substr(hash);
    out += '\n';
  }
  // Lines() drops a final newline's empty line: keep the file's ending.
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

bool SamePoints(const PointReading& a, const PointReading& b) {
  const auto same = [](const std::vector<double>& u, const std::vector<double>& v) {
    return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
  };
  // A reading that fails holds no points; the reference keeps those before.
  if (a.outcome != PointReading::Outcome::kRead) return a.outcome == b.outcome && a.line == b.line && a.x.empty();
  return a.outcome == b.outcome && a.line == b.line && same(a.x, b.x) && same(a.y, b.y) && same(a.weight, b.weight);
}

[[noreturn]] void Report(const char* what, const PointColumns& c, const PointReading& got, const PointReading& want) {
  std::fprintf(stderr,
               "%s for --x %zu --y %zu --weight %zu --sigma %zu%s: outcome %d line %zu (%zu points, %s) against "
               "outcome %d line %zu (%zu points)\n",
               what, c.x, c.y, c.weight, c.sigma, c.single_precision ? " in float" : "", static_cast<int>(got.outcome),
               got.line, got.x.size(), got.error.c_str(), static_cast<int>(want.outcome), want.line, want.x.size());
  std::abort();
}

// Beside columns by number: missing values left out, a delimiter given, and
// columns by the names "a" to "c" of a header row.
PointColumns Choice(std::size_t x, std::size_t y, std::size_t weight, std::size_t sigma, bool single,
                    bool omit_missing = false, char delimiter = 0, const char* x_name = "", const char* y_name = "") {
  PointColumns columns{x, y, weight, sigma, single};
  columns.omit_missing = omit_missing;
  columns.delimiter = delimiter;
  columns.x_name = x_name;
  columns.y_name = y_name;
  return columns;
}

constexpr std::size_t kShortLineBytes = 24;

const PointColumns kChoices[] = {
    Choice(1, 2, 0, 0, false), Choice(1, 1, 0, 0, false), Choice(2, 1, 3, 0, false), Choice(1, 2, 2, 0, true),
    Choice(1, 2, 0, 3, false), Choice(3, 1, 0, 1, true),  Choice(2, 2, 2, 0, false), Choice(1, 3, 0, 2, false),
    Choice(1, 2, 3, 0, false, true), Choice(1, 2, 0, 0, false, true, ';'), Choice(2, 1, 0, 0, false, false, '\t'),
    Choice(1, 2, 0, 0, false, true, 0, "b", "a"),
};

// What the reference reader reads as the reader does: no quote, no
// byte-order mark, the separator guessed, columns by number.
bool ForTheReference(std::string_view text, const PointColumns& columns) {
  return text.find('"') == std::string_view::npos && text.rfind("\xEF\xBB\xBF", 0) != 0 && columns.delimiter == 0 &&
         columns.x_name.empty() && columns.y_name.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string commas = WithCommas(text);
  for (const PointColumns& columns : kChoices) {
    const PointReading reading = ParsePoints(text, columns);
    if (reading.outcome == PointReading::Outcome::kRead &&
        (reading.x.size() != reading.y.size() || reading.x.size() != reading.weight.size())) {
      Report("columns of different lengths", columns, reading, reading);
    }
    for (const unsigned pieces : {2u, 3u, 7u}) {
      ReadOptions options;
      options.pieces = pieces;
      options.threads = pieces == 3 ? 2 : 1;
      const PointReading in_pieces = ParsePoints(text, columns, options);
      if (!SamePoints(in_pieces, reading) || in_pieces.error != reading.error ||
          in_pieces.missing_omitted != reading.missing_omitted || in_pieces.column_names != reading.column_names) {
        Report("unlike the serial read when read in pieces", columns, in_pieces, reading);
      }
    }
    if (!ForTheReference(text, columns)) continue;
    const PointReading reference = Reference(text, columns, kMostLineBytes);
    if (!SamePoints(reading, reference) ||
        (reading.outcome == PointReading::Outcome::kRead && reading.missing_omitted != reference.missing_omitted)) {
      Report("unlike the reference reader", columns, reading, reference);
    }
    // Lines past a most that inputs of this size reach, in pieces or not.
    const PointReading bounded_reference = Reference(text, columns, kShortLineBytes);
    for (const unsigned pieces : {1u, 3u}) {
      ReadOptions options;
      options.pieces = pieces;
      options.most_line_bytes = kShortLineBytes;
      const PointReading bounded = ParsePoints(text, columns, options);
      if (!SamePoints(bounded, bounded_reference)) {
        Report("unlike the reference reader with short lines", columns, bounded, bounded_reference);
      }
    }
    if (commas.empty()) continue;
    const PointReading with_commas = ParsePoints(commas, columns);
    if (!SamePoints(reading, with_commas) || with_commas.error != reading.error) {
      Report("unlike the same file with commas", columns, reading, with_commas);
    }
  }
  return 0;
}
