/*
 * Makes deletion tokens, derives the digest that is stored for them, and checks a presented token
 * against a stored value. Storing and checking hash through the same helper, so both produce the
 * same lower-case hex and can be compared byte for byte.
 */
#include "storage/deletion_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <optional>

#include "storage/random.h"
#include "text/base64.h"
#include "text/hex.h"

namespace vorlane {
namespace {

constexpr std::size_t kTokenBytes = 24;
constexpr std::size_t kDigestHexLength = 64;

// Lower-case hex SHA-256 of `data`, or none when libcrypto cannot allocate its context.
std::optional<std::string> sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLength = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &mdLength, EVP_sha256(), nullptr) != 1 ||
      mdLength * 2 != kDigestHexLength) {
    return std::nullopt;
  }
  return text::hexLower({md.data(), mdLength});
}

}  // namespace

std::string genDeletionToken() {
  std::array<unsigned char, kTokenBytes> raw{};
  (void)cryptorandRead(raw);
  std::string token = text::base64EncodeUnpadded(
      {reinterpret_cast<const char*>(raw.data()), raw.size()}, text::Base64Alphabet::kUrl);
  // The raw bytes are as good as the token itself. A plain memset on a buffer about to go out of
  // scope may be optimised away; this call is not.
  OPENSSL_cleanse(raw.data(), raw.size());
  return token;
}

std::expected<std::string, Error> deletionTokenDigest(std::string_view token) {
  auto hex = sha256Hex(token);
  if (!hex) return std::unexpected(Error::internal("sha256 failed"));
  return std::string(kDeletionTokenDigestPrefix) + *hex;
}

bool deletionTokenEqual(std::string_view stored, std::string_view given) {
  if (stored.empty() || given.empty()) return false;
  if (stored.starts_with(kDeletionTokenDigestPrefix)) {
    std::string_view want = stored.substr(kDeletionTokenDigestPrefix.size());
    // CRYPTO_memcmp reads exactly 64 bytes from each side, so any other length must be turned away
    // first.
    if (want.size() != kDigestHexLength) return false;
    auto got = sha256Hex(given);
    // If hashing fails, the answer is false, the same as for a wrong token.
    return got && CRYPTO_memcmp(want.data(), got->data(), kDigestHexLength) == 0;
  }
  if (stored.size() != given.size()) return false;
  return CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

}  // namespace vorlane
