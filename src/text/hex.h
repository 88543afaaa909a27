// Hexadecimal digits: the two digit tables every encoder writes from, the value of a digit for
// the decoders, and the lower-case hex form of binary data (digests, MACs).
//
// Used by the escapers and quoters, the JSON writer and decoder, percent-decoding, deletion tokens
// and the unlock cookie. Constants and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vorlane::text {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value (0 to 15) of the hexadecimal digit `c` in either case, or -1 when it is none.
constexpr int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hex digits per byte of `bytes`, most significant first. Never fails.
inline std::string hexLower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0xF]);
  }
  return out;
}

}  // namespace vorlane::text
