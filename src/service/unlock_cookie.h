// The unlock cookie of protected pastes and the redirect that may follow an unlock.
//
// Used by the paste view, which sets the cookie, by the raw and can item reads, which accept it
// as the page does (the page's raw and download links then open in the browser that unlocked
// it), and by `vorlane rotate-key`. A cookie is signed with the current key
// and opens its paste when signed with the current key or the one it replaced, so a rotation
// leaves the cookies made before it valid for the rest of their hour (a second rotation within
// that hour ends them). The key is 32 bytes from the operating system's CSPRNG, drawn once per
// process (at start through initUnlockKey, or at first use) and kept only in memory; on a
// database several processes share (PostgreSQL), the first process to start stores its key there
// and every process takes the keys stored there (UnlockKeySource): at its start, again at the
// latest kKeysMaxAge (60) seconds after the last read when it makes or checks a cookie, and at
// once (at most once a second) when a cookie matches neither key, so a key rotated in by
// `rotate-key` or another process is taken up everywhere. A key kept only in memory makes every
// cookie stop working when the process restarts; each cookie also carries its own signed expiry,
// which the server checks, so a copied cookie stops working an hour after the unlock. The keys
// sit under one mutex (held only to copy them), and a read of the source runs outside it: safe
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "storage/store.h"

namespace vorlane {

// The shared settings that hold the current key and the one it replaced, as 64 hexadecimal
// digits each.
inline constexpr std::string_view kUnlockKeySetting = "unlock_cookie_key";
inline constexpr std::string_view kPreviousUnlockKeySetting = "unlock_cookie_key_previous";

// Draws the key if it is not drawn yet. Fails only when the random source fails.
std::expected<void, Error> initUnlockKey();
// initUnlockKey(), then takes the key `store` shares between processes
// (Store::sharedSetting), storing this one there when there is none yet, with the previous key
// if one is stored, and reads both again from `store` from then on (useUnlockKeySource). `now`:
// the current Unix second. Fails when the random source fails or the store cannot share the
// key; the caller then ends the process. Must be called before any cookie is made or checked on
// another thread; `store` must outlive every later cookie made or checked.
std::expected<void, Error> initUnlockKey(Store& store, int64_t now);

// The keys as a shared database holds them (hexadecimal): the current one and the one it
// replaced, if any.
struct StoredUnlockKeys {
  std::string current;
  std::optional<std::string> previous;
};
using UnlockKeySource = std::function<std::expected<StoredUnlockKeys, Error>()>;
// Takes the keys `source` gives now (`now`: the current Unix second) and from then on reads them
// again as described above; a read that fails later keeps the keys held and is logged,
// throttled. An empty `source` stops the reading and keeps the keys held. Fails when the first
// read fails or gives a malformed key, keeping the keys held.
std::expected<void, Error> useUnlockKeySource(UnlockKeySource source, int64_t now);

// Stores a fresh key as the current one of `store`, the current one becoming the previous one
// (Store::replaceSharedSetting). Fails when the random source or the store fails, and with
// kInvalid on an engine that keeps no shared settings.
std::expected<void, Error> rotateUnlockKey(Store& store);

// How long an unlock lasts: the cookie's Max-Age and the expiry its proof carries.
inline constexpr int64_t kUnlockSeconds = 3600;

// The unlock proof of the paste whose generated id is `id`, valid until the Unix second
// `expiresAt`: the expiry in decimal, ".", then HMAC-SHA-256 of the id, a line feed and the
// expiry's decimal under the current key, as 64 lower-case hexadecimal characters. The expiry is
// signed with the id, so a proof can be neither stretched nor moved to another paste.
std::string unlockProof(std::string_view id, int64_t expiresAt);

// True when `presented` is an unlock proof of `id` under the current or the previous key whose
// expiry is not before `now`; the comparison of the MAC takes the same time wherever the texts
// differ.
bool isUnlockProof(std::string_view id, std::string_view presented, int64_t now);

// "pw_" followed by the generated id.
std::string unlockCookieName(std::string_view id);

// Whether the Cookie headers `h` carry a valid unlock proof (isUnlockProof) of `id` in its
// cookie (unlockCookieName).
bool hasUnlockCookie(const http::Headers& h, std::string_view id, int64_t now);

// The Set-Cookie value that unlocks `id` for kUnlockSeconds from `now` in this browser:
// "pw_ID=PROOF; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax".
std::string unlockSetCookie(std::string_view id, int64_t now);

// The value of the first cookie called `name` in the request's Cookie headers (surrounding double
// quotes removed), or none.
std::optional<std::string> cookieValue(const http::Headers& h, std::string_view name);

// Where to send the browser after an unlock that named `next`, or none when `next` is not a path
// on this site: it must start with "/" and its second character, if any, must be neither "/" nor
// "\". The path part is cleaned of dot segments and repeated slashes (a trailing slash and the
// query are kept), and bytes a browser would drop or reinterpret (controls, space, DEL,
// backslash, non-ASCII) are percent-encoded, so that the result always stays on this site.
std::optional<std::string> unlockRedirectTarget(std::string_view next);

}  // namespace vorlane
