#include "web/burn_form.h"

#include <array>

#include "service/unlock_cookie.h"
#include "storage/random.h"
#include "text/hex.h"

namespace vorlane {
namespace {

constexpr size_t kNonceBytes = 16;

// What is signed: never a paste's id alone, so that a token is never an unlock proof nor the
// reverse (generated ids hold no line feed).
std::string signedText(std::string_view id, std::string_view nonce) {
  std::string out = "open\n";
  out.append(id).append("\n").append(nonce);
  return out;
}

}  // namespace

std::string openCookieName(std::string_view id) { return "bn_" + std::string(id); }

std::optional<std::string> newOpenNonce() {
  std::array<unsigned char, kNonceBytes> b{};
  if (!fillRandom(b)) return std::nullopt;
  return text::hexLower(b);
}

bool isOpenNonce(std::string_view nonce) {
  if (nonce.size() != 2 * kNonceBytes) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string openSetCookie(std::string_view id, std::string_view nonce) {
  return openCookieName(id) + "=" + std::string(nonce) +
         "; Path=/; Max-Age=" + std::to_string(kOpenFormSeconds) + "; HttpOnly; SameSite=Strict";
}

std::string openClearCookie(std::string_view id) {
  return openCookieName(id) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

std::string openToken(std::string_view id, std::string_view nonce, int64_t now) {
  return unlockProof(signedText(id, nonce), now + kOpenFormSeconds);
}

bool isOpenToken(std::string_view id, std::string_view nonce, std::string_view token, int64_t now) {
  if (!isOpenNonce(nonce)) return false;
  return isUnlockProof(signedText(id, nonce), token, now);
}

}  // namespace vorlane
