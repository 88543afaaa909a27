// Block-scanning helpers shared by the JSON writer and decoder (UTF-8 itself is text/utf8.h).
// Internal to src/json.
//
// Pure functions; no state, no synchronisation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorlane::json::detail {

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
