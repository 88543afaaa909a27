// UTF-8 and block-scanning helpers shared by the JSON writer and decoder. Internal to src/json.
//
// Pure functions; no state, no synchronisation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorlane::json::detail {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
inline constexpr std::size_t kReplacementLen = 3;

// Length of the well-formed UTF-8 sequence that starts at p[0] (a byte >= 0x80), or 0 when p[0]
// does not start one. Well-formed excludes overlong forms, surrogates (U+D800..U+DFFF) and code
// points above U+10FFFF. A result of 0 means exactly one byte is bad: callers replace that one
// byte and resume at p[1], so a truncated sequence yields one replacement per byte it holds.
// `n` is the number of readable bytes at p (at least 1).
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(p[1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

// Appends the UTF-8 encoding of `cp` (a scalar value: not a surrogate, at most U+10FFFF).
template <class String>
inline void appendUtf8(String& out, uint32_t cp) {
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

// Sixteen bytes at a time, for the loops that skip runs of ordinary bytes. GCC and Clang lower
// these vector operations to SSE2 on x86-64 (NEON on ARM), which measured more than three times
// faster here than 64-bit word tricks. A comparison yields a mask vector: 0xFF in each lane where
// it holds.
using Block = unsigned char __attribute__((vector_size(16)));
inline constexpr std::size_t kBlockSize = sizeof(Block);

inline Block loadBlock(const unsigned char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// Whether any lane of the mask `m` is set; cheaper than firstLane when most blocks have none.
template <class Mask>
inline bool anyLane(Mask m) {
  static_assert(sizeof(Mask) == 16);
  uint64_t w[2];
  std::memcpy(w, &m, sizeof w);
  return (w[0] | w[1]) != 0;
}

// The index of the first set lane of the mask `m` (lanes are 0x00 or 0xFF), or 16 when none is.
template <class Mask>
inline unsigned firstLane(Mask m) {
  static_assert(sizeof(Mask) == 16);
  static_assert(std::endian::native == std::endian::little, "lane order assumes little endian");
  uint64_t w[2];
  std::memcpy(w, &m, sizeof w);
  if (w[0]) return static_cast<unsigned>(std::countr_zero(w[0])) / 8;
  if (w[1]) return 8 + static_cast<unsigned>(std::countr_zero(w[1])) / 8;
  return 16;
}

}  // namespace vorlane::json::detail
