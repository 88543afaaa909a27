// UTF-8 decoding and encoding, one code point at a time, for every module that reads text that
// clients send: the JSON writer and decoder, the escapers and quoters, white-space trimming, the
// language guesser.
//
// Well-formed means what Unicode means by it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF. Where a sequence is not well-formed, exactly its first byte is bad: the
// callers treat that one byte on its own (replace it, escape it, or refuse it) and resume at the
// next, so a truncated sequence costs one treatment per byte it holds. Inline, because the JSON
// writer calls it in its hot loop. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorlane::text {

// U+FFFD REPLACEMENT CHARACTER, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The length (1 to 4) of the well-formed sequence that starts at p[0], or 0 when p[0] starts none.
// The caller guarantees n >= 1 readable bytes at p.
constexpr std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(p[1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // above: overlong
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // beyond: surrogates
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // above: overlong
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // beyond: above U+10FFFF
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

// The same for the sequence at s[i]; the caller guarantees i < s.size().
inline std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  return utf8SequenceLength(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

// Whether all of `s` is well-formed UTF-8. Runs of ASCII are skipped sixteen bytes at a time:
// raw reads check every text paste they serve, and byte by byte that was 6% of a read's CPU.
inline bool isWellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (n - i >= 16) {
      uint64_t w[2];
      std::memcpy(w, p + i, sizeof w);
      if (((w[0] | w[1]) & 0x8080808080808080ULL) == 0) {
        i += 16;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// One decoded code point and the number of bytes it took; length 0 (and value 0) when the byte
// it was read at starts no well-formed sequence.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// Decodes the code point at s[i]; the caller guarantees i < s.size().
inline CodePoint decodeUtf8(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = utf8SequenceLength(p, s.size() - i);
  switch (n) {
    case 0:
      return {};
    case 1:
      return {p[0], 1};
    case 2:
      return {char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F), 2};
    case 3:
      return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
    default:
      return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                  char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F),
              4};
  }
}

// Appends the UTF-8 encoding of `cp`, which the caller guarantees is a scalar value (not a
// surrogate, at most U+10FFFF). `String` is any type with push_back(char).
template <class String>
inline void appendUtf8(String& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vorlane::text
