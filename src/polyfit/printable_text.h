// User text as the command quotes it in its messages: between double
// quotes, with whatever a terminal would not show as it is written escaped,
// so that a message never carries a raw NUL, a control character or a byte
// of broken UTF-8 to standard error, and an invisible character (a
// byte-order mark, a bidirectional override) shows where it is.

#ifndef PRINTABLE_TEXT_H_
#define PRINTABLE_TEXT_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace printable {

// A code point that prints nothing, or moves or reorders what follows:
// C1 controls, the soft hyphen, zero-width and bidirectional marks, the word
// joiners, the byte-order mark and the interlinear annotations.
inline bool IsInvisible(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

// The length of the well-formed UTF-8 sequence at the start of text, with
// its code point; 0 for a byte that starts none (overlong forms, surrogates
// and code points above U+10FFFF included).
inline std::size_t Utf8Sequence(std::string_view text, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  if (length == 0 || text.size() < length) return 0;
  code = lead & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  return length;
}

}  // namespace printable

namespace printable {

// Appends text with \t, \n and \r, \xHH for any other control byte, DEL and
// each byte that is not well-formed UTF-8, and \uHHHH for an invisible code
// point (a byte-order mark is \ufeff); with quotes, \" and \\ for the quote
// and the backslash too. Every other character as it is.
inline void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  char escape[12];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
      ++i;
    } else {
      char32_t code = 0;
      const std::size_t length = c >= 0x80 ? Utf8Sequence(text.substr(i), code) : 0;
      if (length == 0) {
        std::snprintf(escape, sizeof escape, "\\x%02x", unsigned{c});
        out += escape;
        ++i;
      } else if (IsInvisible(code)) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
        out += escape;
        i += length;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
    }
  }
}

}  // namespace printable

// "text", escaped as AppendEscaped does with quotes.
inline std::string PrintableQuoted(std::string_view text) {
  std::string out = "\"";
  printable::AppendEscaped(out, text, true);
  return out + "\"";
}

// A whole message made printable, the last guard before standard error: a
// text already quoted by PrintableQuoted comes out as it went in, and a name
// written unquoted (a file's, say) loses only what a terminal would not show.
inline std::string PrintableText(std::string_view text) {
  std::string out;
  printable::AppendEscaped(out, text, false);
  return out;
}

#endif  // PRINTABLE_TEXT_H_
