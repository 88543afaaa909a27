// The process's one random source: the operating system's cryptographically secure generator,
// read through getrandom(2). Slugs, deletion tokens, password salts and the unlock-cookie key all
// draw from it.
//
// Used by the identifiers, deletion-token and password modules and by the unlock cookie. No state
// of its own; the kernel serialises the reads, so every function is safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "base/error.h"

namespace vorlane {

// Fills `b` completely, retrying on interruption and short reads. Blocks only until the kernel's
// pool is first initialised at boot. Failure: kInternal naming the system error, with `b` possibly
// partly filled, so the caller must not use it.
std::expected<void, Error> fillRandom(std::span<unsigned char> b);

// Fills `b` completely, as fillRandom does. Success: b.size(). If the operating system cannot
// supply random bytes the process ends through fatal() (log line, exit status 1), so no caller
// ever sees a partly filled buffer; the error branch of the result is never taken and exists for
// callers that propagate it.
std::expected<std::size_t, Error> cryptorandRead(std::span<unsigned char> b);

}  // namespace vorlane
