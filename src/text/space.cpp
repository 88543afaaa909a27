#include "text/space.h"

namespace vorlane::text {
namespace {

// Decodes the code point at s[i]; returns its length, 0 for a byte that starts no valid sequence.
size_t decode(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    out = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    out = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                 (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    out = v;
    return 4;
  }
  return 0;
}

// Length of the white-space code point ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c = 0;
    if (decode(s, end - len, c) == len && isUnicodeSpace(c)) return len;
  }
  return 0;
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    size_t n = decode(s, i, c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    i += n;
  }
  size_t end = s.size();
  while (end > i) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(i, end - i);
}

}  // namespace vorlane::text
