// The unlock cookie of protected pastes and the redirect that may follow an unlock.
//
// Used by the paste view. The key is 32 bytes from the operating system's CSPRNG, drawn once per
// process (at start through initUnlockKey, or at first use) and kept only in memory; on a
// database several processes share (PostgreSQL), the first process to start stores its key there
// and every other one takes that key at its start, so a cookie made by one opens the paste on any
// other. A key kept only in memory makes every cookie stop working when the process restarts;
// each cookie also carries its own signed expiry, which the server checks, so a copied cookie
// stops working an hour after the unlock. Written only by initUnlockKey, before any request;
// read-only after it, and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "storage/store.h"

namespace vorlane {

// Draws the key if it is not drawn yet. Fails only when the random source fails.
std::expected<void, Error> initUnlockKey();
// initUnlockKey(), then takes the key `store` shares between processes
// (Store::SharedSetting), storing this one there when there is none yet. Fails when the random
// source fails or the store cannot share the key; the caller then ends the process. Must be
// called before any cookie is made or checked on another thread.
std::expected<void, Error> initUnlockKey(Store& store);

// How long an unlock lasts: the cookie's Max-Age and the expiry its proof carries.
inline constexpr int64_t kUnlockSeconds = 3600;

// The unlock proof of the paste whose generated id is `id`, valid until the Unix second
// `expiresAt`: the expiry in decimal, ".", then HMAC-SHA-256 of the id, a line feed and the
// expiry's decimal under the key, as 64 lower-case hexadecimal characters. The expiry is signed
// with the id, so a proof can be neither stretched nor moved to another paste.
std::string unlockProof(std::string_view id, int64_t expiresAt);

// True when `presented` is an unlock proof of `id` whose expiry is not before `now`; the
// comparison of the MAC takes the same time wherever the texts differ.
bool isUnlockProof(std::string_view id, std::string_view presented, int64_t now);

// "pw_" followed by the generated id.
std::string unlockCookieName(std::string_view id);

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
