// Lexical cleaning of slash-separated paths.
//
// Used by the static file server and the redirect after an unlock. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::http {

// The shortest rooted path naming the same place as `p` by lexical rules alone: repeated slashes
// collapse to one, "." segments go, each ".." removes the segment before it (and is dropped at
// the root), and no trailing slash remains except for "/" itself. A path not starting with "/"
// is treated as if it did. Never touches the file system.
std::string cleanPath(std::string_view p);

}  // namespace vorlane::http
