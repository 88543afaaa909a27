// What a reader presents to open a protected paste, can or item, and whether it opens it: the one
// password rule of the API and of the pages.
//
// Pure functions of their arguments (a check runs one password derivation, which passwords
// bounds for the whole process); safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vorlane
