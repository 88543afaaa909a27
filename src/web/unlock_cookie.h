// The unlock cookie of protected pastes and the redirect that may follow an unlock.
//
// Used by the paste view. The key is 32 bytes from the operating system's CSPRNG, drawn once per
// process (at start through initUnlockKey, or at first use) and kept only in memory, so every
// cookie stops working when the process restarts. Read-only once drawn; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"

namespace vorlane {

// Draws the key if it is not drawn yet. Fails only when the random source fails; the caller then
// ends the process.
std::expected<void, Error> initUnlockKey();

// The unlock proof of the paste whose generated id is `id`: HMAC-SHA-256 of the id's bytes under
// the key, as 64 lower-case hexadecimal characters.
std::string unlockProof(std::string_view id);

// True when `presented` is the unlock proof of `id`; the comparison takes the same time wherever
// the texts differ.
bool isUnlockProof(std::string_view id, std::string_view presented);

// "pw_" followed by the generated id.
std::string unlockCookieName(std::string_view id);

// The Set-Cookie value that unlocks `id` for an hour in this browser:
// "pw_ID=PROOF; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax".
std::string unlockSetCookie(std::string_view id);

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
