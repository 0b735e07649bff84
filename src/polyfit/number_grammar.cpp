/*
 * Finds where a line's content ends past quoted fields, guesses a comma separator, unquotes names
 * and reads a whole field as a number, using the inline helpers of number_grammar.h.
 */
#include "number_grammar.h"

namespace polyfit_reader {

std::size_t QuotedContentEnd(std::string_view line, Separator separator, char delimiter, bool& open) {
  open = false;
  const char* p = line.data();
  const char* const end = p + line.size();
  bool field_start = true;
  for (; p < end; ++p) {
    // Under a comma separator a blank delimiter, such as a tab, ends a field instead of being
    // skipped as a blank.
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
    // A new field starts right after the delimiter, or after any blank when fields are
    // blank-separated.
    field_start = separator == Separator::kComma ? *p == delimiter : blank;
  }
  return static_cast<std::size_t>(p - line.data());
}

bool HasUnquotedComma(std::string_view line) {
  bool inside = false;
  for (const char c : line) {
    if (c == '"') inside = !inside;
    if (!inside && c == '#') return false;
    if (!inside && c == ',') return true;
  }
  return false;
}

std::string Unquoted(std::string_view field) {
  const std::string_view inside = Inside(field);
  if (inside.size() == field.size()) return std::string(field);
  std::string name;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    name += inside[i];
    // Skips the second quote of a doubled pair, so a field "a""b" gives a"b.
    if (inside[i] == '"' && i + 1 < inside.size() && inside[i + 1] == '"') ++i;
  }
  return name;
}

}  // namespace polyfit_reader

NumberParse ParseNumber(std::string_view field, double& value) {
  const char* const end = field.data() + field.size();
  const polyfit_reader::Scan scan = polyfit_reader::ScanNumber(field.data(), end, value);
  // The scan must reach the field's end: "1.5x" stops at x and reads as kNotANumber.
  return scan.stop == end ? scan.parse : NumberParse::kNotANumber;
}
