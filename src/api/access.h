// What a reader presents to open a protected paste, can or item, and whether it opens it: the one
// password rule of the API and of the pages.
//
// Pure functions of their arguments (a check runs one password derivation, which passwords
// bounds for the whole process), but for openWithLimits, which charges the limiter it is given
// (synchronised by itself); safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/rate_limit.h"
#include "http/request.h"

namespace vorlane {

// The password a reader of a protected paste or can presents: the X-Paste-Password header when
// not empty, else the first `password` query value.
std::string_view presentedPassword(const http::Request& r);

// Whether a record protected by `passwordHash` (none: not protected) opens for `presented`:
// always when it has no hash, else when `presented` is not empty and matches the hash.
bool acceptsPassword(const std::optional<std::string>& passwordHash, std::string_view presented);

// acceptsPassword with the password the request presents.
inline bool acceptsPassword(const std::optional<std::string>& passwordHash,
                            const http::Request& r) {
  return acceptsPassword(passwordHash, presentedPassword(r));
}

// What a reader's password does to a protected record on the API and page read paths.
enum class Opened {
  kOpen,     // not protected, or the right password
  kRefused,  // no password or a wrong one (a wrong one is charged)
  kLimited,  // too many wrong ones lately: nothing was derived
};
struct Access {
  Opened verdict;
  int64_t retryAfter = 0;  // whole seconds, for kLimited
};

// acceptsPassword under the password limits of `l`: a record whose bucket id is `recordId` (the
// paste's id; the can's id for a can and its items). No password presented costs nothing; a
// presented one is first checked against the limits (kLimited when the client's or the record's
// bucket is empty), then derived, and charged to both when wrong.
Access openWithLimits(limiter& l, const std::optional<std::string>& passwordHash,
                      std::string_view recordId, const http::Request& r);

}  // namespace vorlane
