// What a reader presents to open a protected paste, can or item, and whether it opens it: the one
// password rule of the API and of the pages, and the answer when the password cannot be checked
// now because the process-wide derivation queue is full (storage/password.h).
//
// Pure functions of their arguments (a check runs one password derivation, which passwords
// bounds for the whole process), but for openWithLimits and openReadWithLimits, which charge the
// limiter they are given (synchronised by itself) and may read the unlock keys
// (service/unlock_cookie.h); safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "service/rate_limit.h"
#include "storage/store.h"

namespace vorlane {

// The password a reader of a protected paste or can presents: the X-Paste-Password header when
// not empty, else the first `password` query value.
std::string_view presentedPassword(const http::Request& r);
// The X-Paste-Password header alone, for the raw read: a password in its address would be kept
// by proxies, access logs and the browser's history with the link itself.
std::string_view headerPassword(const http::Request& r);

enum class Access {
  kOpen,    // not protected, or the password matches
  kDenied,  // protected, and no password or a wrong one
  kBusy,    // protected, and the check was refused for want of room: ask to retry
};

// Whether a record protected by `passwordHash` (none: not protected) opens for `presented`:
// always when it has no hash, else when `presented` is not empty and matches the hash.
Access checkAccess(const std::optional<std::string>& passwordHash, std::string_view presented);

// checkAccess with the password the request presents.
inline Access checkAccess(const std::optional<std::string>& passwordHash, const http::Request& r) {
  return checkAccess(passwordHash, presentedPassword(r));
}

// Seconds a refused password check asks the client to wait: derivations take tens of
// milliseconds, so the queue has moved on by then.
inline constexpr int kPasswordBusyRetryAfterSecs = 1;

// The answers to Access::kBusy: 503 with Retry-After, as JSON or as plain text.
void writePasswordBusy(http::ResponseWriter& w);
void writePlainPasswordBusy(http::ResponseWriter& w);

// What a reader's password does to a protected record on the API and page read paths.
enum class Opened {
  kOpen,     // not protected, or the right password
  kRefused,  // no password or a wrong one (a wrong one is charged)
  kLimited,  // too many wrong ones lately: nothing was derived
  kBusy,     // the derivation was refused for want of room: nothing charged, ask to retry
};
struct Opening {
  Opened verdict;
  int64_t retryAfter = 0;  // whole seconds, for kLimited
};

// checkAccess under the password limits of `l`: a record whose bucket id is `recordId` (the
// paste's id; the can's id for a can and its items). No password presented costs nothing; a
// presented one is first checked against the limits (kLimited when the client's or the record's
// bucket is empty), then derived, and charged to both when wrong.
Opening openWithLimits(limiter& l, const std::optional<std::string>& passwordHash,
                       std::string_view recordId, const http::Request& r);
// The same with the password `presented` instead of presentedPassword(r).
Opening openWithLimits(limiter& l, const std::optional<std::string>& passwordHash,
                       std::string_view recordId, const http::Request& r,
                       std::string_view presented);

// openWithLimits for a read a browser may make after unlocking the paste's page (raw, can item):
// a valid unlock cookie of the paste `row` (or of its can) opens it first, as on the page. The
// cookie costs no derivation, so no password try is spent on it, and one that does not prove
// anything is passed over, not charged. `presented`: the password the route takes. The limits'
// record is the paste's id, or its can's for a can item (which opens with the can's password).
// `now`: the current Unix second.
Opening openReadWithLimits(limiter& l, const PasteRow& row, const http::Request& r,
                           std::string_view presented, int64_t now);

// Answers a request whose record did not open: 401 "password required" (kRefused), 429 with
// Retry-After (kLimited), 503 with Retry-After (kBusy). True when it answered; false for kOpen,
// when the caller goes on. kPlain answers 401 and 503 as plain text, for pages.
enum class UnopenedAs { kJSON, kPlain };
bool writeUnopened(http::ResponseWriter& w, const Opening& o, UnopenedAs as = UnopenedAs::kJSON);

}  // namespace vorlane
