#include "web/unlock_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "http/reply.h"

namespace vorlane {
namespace {

constexpr size_t kKeyBytes = 32;

struct UnlockKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  bool ok = false;
};

// OpenSSL's generator first; the kernel's directly should it fail.
bool drawKey(std::array<unsigned char, kKeyBytes>& out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

const UnlockKey& key() {
  static const UnlockKey k = [] {
    UnlockKey u;
    u.ok = drawKey(u.bytes);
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

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<void, Error> initUnlockKey() {
  if (!key().ok) return std::unexpected(Error::internal("unlock key: random source failed"));
  return {};
}

std::string unlockProof(std::string_view id) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), keyOrDie(), static_cast<int>(kKeyBytes),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

bool isUnlockProof(std::string_view id, std::string_view presented) {
  std::string want = unlockProof(id);
  // The length of a proof is public; only its content must not leak through timing.
  if (presented.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), presented.data(), want.size()) == 0;
}

std::string unlockCookieName(std::string_view id) { return "pw_" + std::string(id); }

std::string unlockSetCookie(std::string_view id) {
  return unlockCookieName(id) + "=" + unlockProof(id) +
         "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax";
}

std::optional<std::string> cookieValue(const http::Headers& h, std::string_view name) {
  for (std::string_view line : h.values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimSpaces(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimSpaces(part.substr(0, eq)) != name) continue;
      std::string_view v = trimSpaces(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> unlockRedirectTarget(std::string_view next) {
  if (next.empty() || next.front() != '/') return std::nullopt;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return std::nullopt;
  size_t q = next.find('?');
  std::string_view path = next.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : next.substr(q);
  std::string clean = http::cleanPath(path);
  if (path.ends_with('/') && !clean.ends_with('/')) clean.push_back('/');
  clean.append(query);
  // Browsers drop tabs and line breaks from addresses and read "\" as "/": "/\t/x" or "/./\x"
  // would otherwise pass as paths and then be taken for another host.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(clean.size());
  for (unsigned char c : clean) {
    if (c <= 0x20 || c == 0x7F || c >= 0x80 || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace vorlane
