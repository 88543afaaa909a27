/*
 * Renders text between double quotes in two ways. quoteAscii decides on each byte alone, whereas
 * quote decodes one code point at a time and tries, in order, invalid byte, quote or backslash,
 * printable, short escape and numeric escape. Both share the \xHH writer.
 */
#include "text/quote.h"

#include "text/hex.h"
#include "text/printable.h"
#include "text/utf8.h"

namespace vorlane::text {
namespace {

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHexLower[b >> 4];
  out += kHexLower[b & 0xF];
}

}  // namespace

std::string quoteAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      appendHexByte(out, b);
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const CodePoint cp = decodeUtf8(s, 0);
    const char32_t r = cp.value;
    const size_t n = cp.length;
    if (n == 0) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      // Drops a single byte, so decoding resumes at the next one: E2 82 41 gives \xe2\x82A and the
      // "A" survives.
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, n);
    s.remove_prefix(n);
    // Must come before the printable test, which would let a bare quote end the text early.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += bytes;
      continue;
    }
    if (isPrintable(r)) {
      out += bytes;
      continue;
    }
    // `continue` here moves on to the next code point; `break` falls out to the numeric escapes.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      appendHexByte(out, static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

}  // namespace vorlane::text
