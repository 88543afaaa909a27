#include "service/unlock_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "http/reply.h"
#include "storage/random.h"
#include "text/escape.h"
#include "text/hex.h"
#include "text/space.h"

namespace vorlane {
namespace {

constexpr size_t kKeyBytes = 32;
using Key = std::array<unsigned char, kKeyBytes>;

// How often keys read from a shared database are read again at the latest (a key another process
// rotated in is then used here for new cookies), and at most (a cookie that matches neither key
// asks for a read, so a stream of forged cookies costs one read a second).
constexpr int64_t kKeysMaxAge = 60;

struct Keys {
  Key current{};
  std::optional<Key> previous;  // the key `current` replaced: its cookies still open
};

// The keys of the process. `mu` guards every member; no other lock is taken while it is held,
// and the source is read without it.
struct KeyRing {
  Mutex mu;
  bool drawn GUARDED_BY(mu) = false;  // keys.current is drawn or read (else unusable)
  Keys keys GUARDED_BY(mu);
  UnlockKeySource source GUARDED_BY(mu);  // none when the keys are this process's own
  int64_t readAt GUARDED_BY(mu) = 0;      // the second the source was last read (claimed)
};

KeyRing& ring() {
  static KeyRing* const kR = new KeyRing;
  return *kR;
}

std::optional<Key> parseKey(std::string_view hex) {
  if (hex.size() != 2 * kKeyBytes) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < kKeyBytes; ++i) {
    const int hi = text::hexDigitValue(static_cast<unsigned char>(hex[2 * i]));
    const int lo = text::hexDigitValue(static_cast<unsigned char>(hex[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return k;
}

std::expected<Keys, Error> parseKeys(const StoredUnlockKeys& stored) {
  const Error malformed = Error::internal("unlock key: the stored key is malformed");
  auto current = parseKey(stored.current);
  if (!current) return std::unexpected(malformed);
  Keys k{*current, std::nullopt};
  if (stored.previous) {
    k.previous = parseKey(*stored.previous);
    if (!k.previous) return std::unexpected(malformed);
  }
  return k;
}

std::expected<void, Error> drawKeyLocked(KeyRing& r) REQUIRES(r.mu) {
  if (r.drawn) return {};
  if (!fillRandom(r.keys.current)) {
    return std::unexpected(Error::internal("unlock key: random source failed"));
  }
  r.drawn = true;
  return {};
}

// Reads the source again when it was last read more than kKeysMaxAge seconds before `now`, or,
// with `anyway`, in any earlier second; one caller claims each read, and the others go on with
// the keys they have. A failed read keeps the keys and is logged, throttled.
void refresh(int64_t now, bool anyway) {
  KeyRing& r = ring();
  UnlockKeySource source;
  {
    MutexLock lock(r.mu);
    if (!r.source) return;
    if (anyway ? r.readAt >= now : now - r.readAt < kKeysMaxAge) return;
    r.readAt = now;
    source = r.source;
  }
  auto stored = source();
  auto keys =
      stored ? parseKeys(*stored) : std::expected<Keys, Error>(std::unexpect, stored.error());
  if (!keys) {
    static ThrottledLog failures(std::chrono::minutes(1));
    failures.report("unlock key: cannot read the shared keys: " + keys.error().message);
    return;
  }
  MutexLock lock(r.mu);
  r.keys = *keys;
  r.drawn = true;
}

Keys currentKeys() {
  KeyRing& r = ring();
  MutexLock lock(r.mu);
  if (!drawKeyLocked(r)) {
    // Only reachable when start-up skipped initUnlockKey and the random source is broken: no
    // cookie may be issued under a predictable key.
    std::fputs("unlock key: random source failed\n", stderr);
    std::abort();
  }
  return r.keys;
}

std::string macOf(const Key& key, std::string_view id, std::string_view expiry) {
  std::string msg;
  msg.reserve(id.size() + 1 + expiry.size());
  msg.append(id).append("\n").append(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(kKeyBytes),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return text::hexLower({mac, len});
}

// Whether `mac` is the MAC of `id` and `expiry` under either key; the comparison takes the same
// time wherever the texts differ (the length of a proof is public).
bool signedByEither(const Keys& keys, std::string_view id, std::string_view expiry,
                    std::string_view mac) {
  bool ok = false;
  for (const std::optional<Key>& k : {std::optional<Key>(keys.current), keys.previous}) {
    if (!k) continue;
    const std::string want = macOf(*k, id, expiry);
    ok |= mac.size() == want.size() && CRYPTO_memcmp(want.data(), mac.data(), want.size()) == 0;
  }
  return ok;
}

// What a redirect target keeps unescaped: printable ASCII but the backslash.
constexpr text::ByteSet kRedirectPlain =
    text::byteSet([](unsigned char c) { return c > 0x20 && c < 0x7F && c != '\\'; });

}  // namespace

std::expected<void, Error> initUnlockKey() {
  KeyRing& r = ring();
  MutexLock lock(r.mu);
  return drawKeyLocked(r);
}

std::expected<void, Error> useUnlockKeySource(UnlockKeySource source, int64_t now) {
  KeyRing& r = ring();
  if (!source) {
    MutexLock lock(r.mu);
    r.source = nullptr;
    return {};
  }
  auto stored = source();
  if (!stored) {
    return std::unexpected(Error{stored.error().kind, "unlock key: " + stored.error().message});
  }
  auto keys = parseKeys(*stored);
  if (!keys) return std::unexpected(keys.error());
  MutexLock lock(r.mu);
  r.keys = *keys;
  r.drawn = true;
  r.source = std::move(source);
  r.readAt = now;
  return {};
}

std::expected<void, Error> initUnlockKey(Store& store, int64_t now) {
  if (auto drawn = initUnlockKey(); !drawn) return drawn;
  const std::string mine = text::hexLower(currentKeys().current);
  // The first process to store a key wins, and every process then reads that one.
  auto shared = store.sharedSetting(kUnlockKeySetting, mine);
  if (!shared) {
    return std::unexpected(Error{shared.error().kind, "unlock key: " + shared.error().message});
  }
  auto kept = store.readSharedSetting(kUnlockKeySetting);
  if (!kept)
    return std::unexpected(Error{kept.error().kind, "unlock key: " + kept.error().message});
  // An engine that keeps nothing (SQLite: one process) leaves the process its own key.
  if (!*kept) return {};
  return useUnlockKeySource(
      [&store]() -> std::expected<StoredUnlockKeys, Error> {
        auto current = store.readSharedSetting(kUnlockKeySetting);
        if (!current) return std::unexpected(current.error());
        if (!*current) return std::unexpected(Error::database("the key is not stored"));
        auto previous = store.readSharedSetting(kPreviousUnlockKeySetting);
        if (!previous) return std::unexpected(previous.error());
        return StoredUnlockKeys{std::move(**current), std::move(*previous)};
      },
      now);
}

std::expected<void, Error> rotateUnlockKey(Store& store) {
  Key fresh{};
  if (!fillRandom(fresh)) return std::unexpected(Error::internal("random source failed"));
  return store.replaceSharedSetting(kUnlockKeySetting, kPreviousUnlockKeySetting,
                                    text::hexLower(fresh));
}

std::string unlockProof(std::string_view id, int64_t expiresAt) {
  std::string expiry = std::to_string(expiresAt);
  return expiry + "." + macOf(currentKeys().current, id, expiry);
}

bool isUnlockProof(std::string_view id, std::string_view presented, int64_t now) {
  size_t dot = presented.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view expiry = presented.substr(0, dot), mac = presented.substr(dot + 1);
  int64_t expiresAt = 0;
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expiresAt);
  // Digits only, in the one form unlockProof writes, so each expiry has a single signed text.
  if (ec != std::errc() || end != expiry.data() + expiry.size() || expiry.front() == '-' ||
      std::to_string(expiresAt) != expiry) {
    return false;
  }
  if (expiresAt < now) return false;
  refresh(now, false);
  if (signedByEither(currentKeys(), id, expiry, mac)) return true;
  // Perhaps signed by a key another process rotated in since the last read.
  refresh(now, true);
  return signedByEither(currentKeys(), id, expiry, mac);
}

std::string unlockCookieName(std::string_view id) { return "pw_" + std::string(id); }

std::string unlockSetCookie(std::string_view id, int64_t now) {
  // Signed with the current key as last read: a key rotated in by another process is taken up
  // within kKeysMaxAge.
  refresh(now, false);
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
      if (eq == std::string_view::npos || text::trimSpacesAndTabs(part.substr(0, eq)) != name)
        continue;
      std::string_view v = text::trimSpacesAndTabs(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

bool hasUnlockCookie(const http::Headers& h, std::string_view id, int64_t now) {
  auto cookie = cookieValue(h, unlockCookieName(id));
  return cookie && isUnlockProof(id, *cookie, now);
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
  return text::percentEncoded<kRedirectPlain>(clean);
}

}  // namespace vorlane
