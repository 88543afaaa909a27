#include "text/space.h"

#include "text/utf8.h"

namespace vorlane::text {
namespace {

// Length of the white-space code point that ends at s[end-1], or 0. Every white-space code point
// takes at most three bytes, so trying the three lengths finds it; a continuation byte cannot
// start a sequence, so at most one length decodes.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    const CodePoint c = decodeUtf8(s, end - len);
    if (c.length == len && isUnicodeSpace(c.value)) return len;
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
    const CodePoint c = decodeUtf8(s, i);
    if (c.length == 0 || !isUnicodeSpace(c.value)) break;
    i += c.length;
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
