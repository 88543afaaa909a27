/*
 * Signs and checks the proofs that open a protected paste, finds them in a request's cookies, and
 * prepares the address a browser is sent to afterwards. One key for the whole process stands
 * behind the proofs: unlockSetCookie wraps unlockProof, which signs through macOf, and
 * isUnlockProof computes the same MAC again and compares. Nothing locks the key while
 * initUnlockKey(Store&) replaces it, so that call must finish before other threads use it, and
 * proofs made under the replaced key stop matching.
 */
#include "web/unlock_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "http/reply.h"
#include "storage/random.h"
#include "text/escape.h"
#include "text/hex.h"
#include "text/space.h"

namespace vorlane {
namespace {

constexpr size_t kKeyBytes = 32;

struct UnlockKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  bool ok = false;
};

// The static is initialised once even when several threads arrive together. A failed draw is
// remembered as well and not tried again. The reference is mutable so that the store's key can
// take the drawn one's place.
UnlockKey& key() {
  static UnlockKey k = [] {
    UnlockKey u;
    u.ok = fillRandom(u.bytes).has_value();
    return u;
  }();
  return k;
}

const unsigned char* keyOrDie() {
  const UnlockKey& k = key();
  if (!k.ok) {
    // Only reachable when start-up skipped initUnlockKey and the random source is broken: no
    // cookie may be issued under a predictable key.
    std::fputs("unlock key: random source failed\n", stderr);
    std::abort();
  }
  return k.bytes.data();
}

// What a redirect target keeps unescaped: printable ASCII but the backslash.
constexpr text::ByteSet kRedirectPlain =
    text::byteSet([](unsigned char c) { return c > 0x20 && c < 0x7F && c != '\\'; });

}  // namespace

std::expected<void, Error> initUnlockKey() {
  if (!key().ok) return std::unexpected(Error::internal("unlock key: random source failed"));
  return {};
}

std::expected<void, Error> initUnlockKey(Store& store) {
  // The drawn key must be good before it is offered to the store, since other processes may adopt
  // it.
  if (auto drawn = initUnlockKey(); !drawn) return drawn;
  UnlockKey& k = key();
  auto shared = store.SharedSetting("unlock_cookie_key", text::hexLower(k.bytes));
  if (!shared) {
    return std::unexpected(Error{shared.error().kind, "unlock key: " + shared.error().message});
  }
  // 64 characters for 32 bytes. The loop below indexes the text by this length, so the check has
  // to come first.
  if (shared->size() != 2 * kKeyBytes) {
    return std::unexpected(Error::internal("unlock key: the stored key is malformed"));
  }
  // Decoded into a local array, so a bad digit halfway leaves the current key whole.
  std::array<unsigned char, kKeyBytes> bytes{};
  for (size_t i = 0; i < kKeyBytes; ++i) {
    const int hi = text::hexDigitValue(static_cast<unsigned char>((*shared)[2 * i]));
    const int lo = text::hexDigitValue(static_cast<unsigned char>((*shared)[2 * i + 1]));
    if (hi < 0 || lo < 0) {
      return std::unexpected(Error::internal("unlock key: the stored key is malformed"));
    }
    // For example "a7" gives 10 * 16 + 7 = 167.
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  k.bytes = bytes;
  return {};
}

namespace {

// The line feed keeps the two parts apart: without it, id "ab1" with expiry "23" and id "ab" with
// expiry "123" would sign the same text.
std::string macOf(std::string_view id, std::string_view expiry) {
  std::string msg;
  msg.reserve(id.size() + 1 + expiry.size());
  msg.append(id).append("\n").append(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), keyOrDie(), static_cast<int>(kKeyBytes),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return text::hexLower({mac, len});
}

}  // namespace

std::string unlockProof(std::string_view id, int64_t expiresAt) {
  std::string expiry = std::to_string(expiresAt);
  return expiry + "." + macOf(id, expiry);
}

bool isUnlockProof(std::string_view id, std::string_view presented, int64_t now) {
  size_t dot = presented.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view expiry = presented.substr(0, dot), mac = presented.substr(dot + 1);
  int64_t expiresAt = 0;
  // An empty expiry makes from_chars report an error, and the condition below then stops before
  // front(), which needs a non-empty view. "01700003600" does parse, but written back it loses its
  // zero and is refused.
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expiresAt);
  // Digits only, in the one form unlockProof writes, so each expiry has a single signed text.
  if (ec != std::errc() || end != expiry.data() + expiry.size() || expiry.front() == '-' ||
      std::to_string(expiresAt) != expiry) {
    return false;
  }
  // The expiry is not yet proven at this point. A forged later one passes here and fails at the
  // MAC, which covers it.
  if (expiresAt < now) return false;
  std::string want = macOf(id, expiry);
  // The length of a proof is public; only its content must not leak through timing.
  if (mac.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), mac.data(), want.size()) == 0;
}

std::string unlockCookieName(std::string_view id) { return "pw_" + std::string(id); }

std::string unlockSetCookie(std::string_view id, int64_t now) {
  return unlockCookieName(id) + "=" + unlockProof(id, now + kUnlockSeconds) +
         "; Path=/; Max-Age=" + std::to_string(kUnlockSeconds) + "; HttpOnly; SameSite=Lax";
}

std::optional<std::string> cookieValue(const http::Headers& h, std::string_view name) {
  for (std::string_view line : h.values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = text::trimSpacesAndTabs(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      // The whole name must match, in the same case. Parts without "=" are skipped.
      if (eq == std::string_view::npos || text::trimSpacesAndTabs(part.substr(0, eq)) != name)
        continue;
      std::string_view v = text::trimSpacesAndTabs(part.substr(eq + 1));
      // The length check leaves a lone quote as it is.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> unlockRedirectTarget(std::string_view next) {
  if (next.empty() || next.front() != '/') return std::nullopt;
  // Browsers read both "//host" and "/\host" as another host's address.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return std::nullopt;
  size_t q = next.find('?');
  std::string_view path = next.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : next.substr(q);
  std::string clean = http::cleanPath(path);
  // Cleaning can drop the final slash, so it is put back. The query was split off first and keeps
  // its dots: "/x?q=/../y" is unchanged.
  if (path.ends_with('/') && !clean.ends_with('/')) clean.push_back('/');
  clean.append(query);
  // Browsers drop tabs and line breaks from addresses and read "\" as "/": "/\t/x" or "/./\x"
  // would otherwise pass as paths and then be taken for another host.
  return text::percentEncoded<kRedirectPlain>(clean);
}

}  // namespace vorlane
