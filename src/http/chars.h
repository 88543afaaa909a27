// Character classes and percent-decoding shared by the HTTP parsers. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/hex.h"

namespace vorlane::http {

// A token character of RFC 9110 (header names, media types, parameter names).
constexpr bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

enum class Plus { kLiteral, kSpace };

// "%XX" as the byte it names (and "+" as a space where `plus` says so); none when an escape is
// malformed.
inline std::optional<std::string> percentDecode(std::string_view s, Plus plus = Plus::kLiteral) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus == Plus::kSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = text::hexDigitValue(s[i + 1]), lo = text::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorlane::http
