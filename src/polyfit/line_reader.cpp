/*
 * Small helpers for the line reader: dropping a UTF-8 byte-order mark, quoting user text, and
 * wording a byte count.
 */
#include "line_reader.h"

#include "printable_text.h"

namespace polyfit_reader {

std::string_view WithoutByteOrderMark(std::string_view line) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // substr clamps to the line, so a line shorter than the mark stays unchanged.
  if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
  return line;
}

std::string Quoted(std::string_view text) { return PrintableQuoted(text); }

std::string Bytes(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Zero stays "0 bytes"; 2097152 gives "2 MiB", 1048577 gives "1048577 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace polyfit_reader
