// Client-supplied text made fit for a log line: cut to a bounded length, with the original length
// noted, and every byte outside printable ASCII written as %XX, so a request can neither fill the
// log nor forge or split its lines.
//
// Used by the request middlewares, the storage-failure and template-error logs, and anything else
// that logs what a client sent. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane::text {

// The longest stretch of a client's text a log line keeps, in input bytes.
inline constexpr size_t kLogTextMax = 256;

// `s` with bytes outside printable ASCII and space (0x20..0x7E) as %XX and, when `s` is longer than
// `max` bytes, only its first `max` bytes followed by "… (N bytes)", N being the length of `s`.
std::string forLog(std::string_view s, size_t max = kLogTextMax);

}  // namespace vorlane::text
