#include "text/escape.h"

#include <cstdint>

#include "text/utf8.h"

namespace vorlane::text {
namespace {

// Writes exactly four digits, so `cp` must not exceed 0xFFFF; higher bits would be lost.
void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out.push_back(kHexUpper[(cp >> 12) & 0xF]);
  out.push_back(kHexUpper[(cp >> 8) & 0xF]);
  out.push_back(kHexUpper[(cp >> 4) & 0xF]);
  out.push_back(kHexUpper[cp & 0xF]);
}

}  // namespace

std::string htmlEscape(std::string_view s) { return escaped<kHtmlExactEscapes>(s); }

std::string jsString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\uFFFD";
        // Skips one byte only, so the next is judged afresh: ED A0 80 gives three replacements.
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script grammars.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The mask 0xFE above admits just A8 and A9, so the last byte decides between the two.
        appendUnicodeEscape(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      } else {
        out.append(s, i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case '\'':
      case '"':
        // Quotes take the numeric form, not a backslash, because an HTML parser would still see
        // the quote in \".
        appendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string urlEscape(std::string_view s) { return percentEncoded<kUrlUnreserved>(s); }

}  // namespace vorlane::text
