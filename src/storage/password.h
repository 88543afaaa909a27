// Password hashing with Argon2id (RFC 9106) for protected pastes and cans, in the encoded form
// "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>" (unpadded standard base64, 97 characters).
//
// Used by paste and can creation (hashPassword) and by every read path of a protected paste or
// can (checkPassword). Safe from any thread. Synchronisation: every derivation passes one
// process-wide gate, a FIFO counting semaphore whose capacity is about a quarter of the usable
// cores (each derivation already runs up to 4 lanes in parallel), never more than a quarter of
// physical memory in 64 MiB units. A derivation holds one unit per started 64 MiB of working
// memory (at most the whole capacity) and waits, never fails, while the gate is full. Working
// memory of the standard 64 MiB size comes from a pool of at most `capacity` buffers, kept for
// the life of the process, because faulting in and releasing 64 MiB is about half the cost of a
// derivation; other sizes are allocated and freed per derivation. libargon2 wipes the working
// memory before handing it back, so pooled buffers hold no password-derived data between uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane {

struct Argon2Params {
  uint32_t memoryKiB = 65536;
  uint32_t iterations = 1;
  uint8_t parallelism = 4;
};

// Stored hashes asking for more working memory than this never verify, so that a tampered row
// cannot make the process allocate without bound.
inline constexpr uint32_t kArgon2MaxMemoryKiB = uint32_t{1} << 20;  // 1 GiB

// The encoded hash of `pw` (its bytes as given) with a fresh 16-byte salt, a 32-byte key and the
// default Argon2Params. Blocks while the derivation gate is full.
// Failure (Error::kInternal): the salt could not be drawn or libargon2 refused (out of memory).
std::expected<std::string, Error> argon2idHash(std::string_view pw);

// The hash that creation paths store for a non-empty password: argon2idHash(pw) unchanged.
std::expected<std::string, Error> hashPassword(std::string_view pw);

// True exactly when `pw` matches the encoded `hash`. The stored parameters (m, t, p), salt and
// key length are used; the version field is not examined. Every malformed `hash` (field count
// other than six, algorithm other than "argon2id", parameters that do not read as m=<uint32>,
// t=<uint32>, p=<uint8> exactly, zero t or p, m above kArgon2MaxMemoryKiB, salt or key that is
// not strict unpadded base64, empty key, values libargon2 refuses) answers false. Keys are
// compared in constant time. Blocks while the derivation gate is full.
bool checkPassword(std::string_view hash, std::string_view pw);

// argon2idHash with other parameters, for tests and benchmarks; what the service stores always
// uses the defaults. Failure as argon2idHash, and Error::kInvalid for parameters libargon2 or
// kArgon2MaxMemoryKiB refuse.
std::expected<std::string, Error> argon2idHashWith(std::string_view pw, const Argon2Params& params);

// The derivation gate's capacity in 64 MiB units (at least 1), fixed at first use.
std::size_t argon2Concurrency();

// What the derivation gate has seen since start, for metrics. Every field only grows; each is read
// on its own (relaxed), so a reading taken while derivations run may mix adjacent moments.
struct Argon2Stats {
  uint64_t derivations = 0;           // derivations let through the gate
  uint64_t waits = 0;                 // of those, how many found it full and waited
  std::chrono::nanoseconds waited{};  // the time they spent waiting, summed
};
Argon2Stats argon2Stats();

// How many pooled 64 MiB buffers have been made so far (never more than argon2Concurrency()).
std::size_t argon2PooledBuffers();

}  // namespace vorlane
