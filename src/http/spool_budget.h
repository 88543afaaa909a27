// The bound over request bodies held at once while they arrive (the spool: memory, then
// temporary files in TMPDIR), in all and per client.
//
// Without it, unfinished uploads filled TMPDIR, usually the database's disk (300 of them from 5
// addresses filled a 200 MB tmpfs, and creates then failed with "database or disk is full").
// Each body is charged as it arrives (SpoolCharge::grow, before its bytes are spooled) and
// released the moment its request ends, whatever the end: the charge is a value owned by the
// connection, so dropping it releases it.
//
// Rules, checked together on every charge:
//   - all bodies together hold at most `total` bytes;
//   - the bodies of one client (a key, here the client address as the rate limits count it)
//     hold at most `total / shareDivisor`;
//   - a body beyond `smallBody` bytes takes the total only up to `total - total / 8`: the last
//     eighth is kept for small bodies (a JSON create, a form), so that a flood of uploads never
//     refuses an ordinary create.
// A body whose announced length breaks a rule even with nothing else held is refused before it
// is read (couldHold).
//
// Used by the server's sessions (http/server.cpp) on the I/O threads. Thread-safe: one mutex
// over the totals, taken once per charge step (a read of up to 64 KiB) and once per release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace vorlane::http {

class SpoolBudget {
 public:
  // `total` 0: no bound at all, every charge succeeds and nothing is counted.
  explicit SpoolBudget(uint64_t total, uint64_t shareDivisor = 4, uint64_t smallBody = 256 * 1024);
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  // Why a charge was refused.
  enum class Refusal { kNone, kTotal, kShare };

  // Adds `add` bytes to the charge of a body from `key` that holds `held` so far. kNone when
  // taken; otherwise nothing is charged.
  Refusal charge(const std::string& key, uint64_t held, uint64_t add);
  // Gives back `bytes` charged for `key`.
  void release(const std::string& key, uint64_t bytes);
  // Whether a body of `bytes` could be held were nothing else held: false for a body larger than
  // one client's share, or than what large bodies may take in all. Such a body announced by its
  // length is refused before a byte of it is read.
  bool couldHold(uint64_t bytes) const {
    return total_ == 0 || (bytes <= share_ && bytes <= (bytes > smallBody_ ? largeCap_ : total_));
  }

  bool bounded() const { return total_ > 0; }
  uint64_t total() const { return total_; }
  uint64_t share() const { return share_; }
  // Bytes charged now, in all and for `key`; for tests and reports.
  uint64_t used() const;
  uint64_t usedBy(const std::string& key) const;

 private:
  const uint64_t total_;
  const uint64_t share_;      // per key
  const uint64_t largeCap_;   // what bodies beyond smallBody_ may take in all
  const uint64_t smallBody_;  // a body up to this many bytes may use the reserve
  mutable Mutex mu_;
  uint64_t used_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, uint64_t> byKey_ GUARDED_BY(mu_);  // no zero entries
};

// One body's charge: grows as the body arrives, released when dropped (or by `release`).
// Move-only; owned by one connection, used on its I/O thread.
class SpoolCharge {
 public:
  SpoolCharge() = default;
  // A charge of nothing yet for a body from `key`; `budget` null: an unbounded charge.
  SpoolCharge(SpoolBudget* budget, std::string key) : budget_(budget), key_(std::move(key)) {}
  SpoolCharge(SpoolCharge&& o) noexcept;
  SpoolCharge& operator=(SpoolCharge&& o) noexcept;
  SpoolCharge(const SpoolCharge&) = delete;
  SpoolCharge& operator=(const SpoolCharge&) = delete;
  ~SpoolCharge() { release(); }

  // Raises the charge to `bytes` (a charge never shrinks before its release). kNone when the
  // budget took it or `bytes` is no more than already charged; otherwise the charge stays as it
  // was.
  SpoolBudget::Refusal grow(uint64_t bytes);
  // Gives everything back; the charge is then of nothing, for the same key.
  void release();
  uint64_t bytes() const { return bytes_; }

 private:
  SpoolBudget* budget_ = nullptr;
  std::string key_;
  uint64_t bytes_ = 0;
};

}  // namespace vorlane::http
