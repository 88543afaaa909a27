/*
 * Converts bytes to unpadded base64 text and back, in either of two alphabets that differ in their
 * last two characters. Encoding takes three bytes at a time and then a shorter tail. Decoding
 * looks characters up in reverse tables built at compile time and collects their bits until a byte
 * is full. It rejects whatever the encoder could not have produced.
 */
#include "text/base64.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>

namespace vorlane::text {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real values are 0 to 63, so this marker cannot collide with one.
constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> reverse(std::string_view chars) {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  // The cast matters where char is signed: a byte above 0x7F would otherwise become a negative
  // index.
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = i;
  return t;
}

constexpr std::array<uint8_t, 256> kStandardRev = reverse(kStandard);
constexpr std::array<uint8_t, 256> kUrlRev = reverse(kUrl);

}  // namespace

std::string base64EncodeUnpadded(std::string_view data, Base64Alphabet alphabet) {
  std::string_view chars = alphabet == Base64Alphabet::kStandard ? kStandard : kUrl;
  std::string out;
  // Rounds 4/3 of the size up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[v >> 18];
    out += chars[(v >> 12) & 0x3F];
    out += chars[(v >> 6) & 0x3F];
    out += chars[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // The 8 bits are padded with four zero bits to fill two characters: "f" (0x66) splits into 25
    // and 32, giving "Zg".
    uint32_t v = byte(i) << 16;
    out += chars[v >> 18];
    out += chars[(v >> 12) & 0x3F];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += chars[v >> 18];
    out += chars[(v >> 12) & 0x3F];
    out += chars[(v >> 6) & 0x3F];
  }
  return out;
}

std::expected<std::string, Error> base64DecodeUnpadded(std::string_view text,
                                                       Base64Alphabet alphabet) {
  const auto& rev = alphabet == Base64Alphabet::kStandard ? kStandardRev : kUrlRev;
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return std::unexpected(Error::invalid("invalid base64: truncated input"));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v == kBad) {
      return std::unexpected(Error::invalid(fmt::format("invalid base64 at byte {}", i)));
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      // Drops the bits already written, so acc holds only the unused ones. For "Zg" it is 1632
      // after two characters: 102 ("f") goes out and 0 remains. "Zh" leaves 1 and is refused
      // below.
      acc &= (1u << bits) - 1;
    }
  }
  // A final group of 2 or 3 characters leaves 4 or 2 bits that encode nothing; a canonical
  // encoder writes them as zero.
  if (acc != 0) {
    // Empty text leaves acc at zero and never gets here, so size() - 1 cannot wrap.
    return std::unexpected(Error::invalid(
        fmt::format("invalid base64 at byte {}: non-zero trailing bits", text.size() - 1)));
  }
  return out;
}

}  // namespace vorlane::text
