// The form that opens a paste which burns after reading. Its page shows a card and a button, never
// the content; the content is shown, and the paste deleted, only when the button posts the form
// back. So that no other site can make a reader's browser burn a paste (a cross-site form post),
// the form carries a token bound to this browser: the page sets a cookie holding a random nonce
// (HttpOnly, SameSite=Strict, so a post from another site does not carry it), and the token is
// the nonce and the paste's id signed with the unlock cookie's key (web/unlock_cookie), valid for
// kOpenFormSeconds. A post opens the paste only when its token is signed for its cookie's nonce:
// another site can neither read the page that holds the token nor send the cookie with its post.
// Being signed with the unlock key, a token made by one process opens the paste in any process
// that shares the database.
//
// Used by the paste view. Pure functions over the unlock key's ring, which synchronises itself;
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane {

// How long a page's form stays good: its cookie's Max-Age and its token's expiry.
inline constexpr int64_t kOpenFormSeconds = 3600;

// "bn_" followed by the paste's generated id.
std::string openCookieName(std::string_view id);

// A fresh nonce, 32 lower-case hexadecimal digits; none when the random source fails.
std::optional<std::string> newOpenNonce();

// Whether `nonce` has the form newOpenNonce gives.
bool isOpenNonce(std::string_view nonce);

// The Set-Cookie value that keeps `nonce` for the form of `id` in this browser:
// "bn_ID=NONCE; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict".
std::string openSetCookie(std::string_view id, std::string_view nonce);

// The Set-Cookie value that removes the cookie of `id`, once its paste is opened.
std::string openClearCookie(std::string_view id);

// The token of the form that opens `id` in the browser holding `nonce`, valid until `now` plus
// kOpenFormSeconds.
std::string openToken(std::string_view id, std::string_view nonce, int64_t now);

// True when `token` was made by openToken for `id` and `nonce` (under the current or the
// previous unlock key) and has not expired at `now`; compared in constant time.
bool isOpenToken(std::string_view id, std::string_view nonce, std::string_view token, int64_t now);

}  // namespace vorlane
