// The public total (listed pastes) without counting every listed row for each listing: the last
// count, kept with the second and the commits it holds, is followed while only single public
// creates committed since. Also the generation of listed changes that caches of listings and
// rows watch.
//
// Synchronisation: the three counters are a sequence lock the engine's writing moves (odd while
// a commit that changes them lands); the count kept is held under countMu_, which also makes
// concurrent listings wait for one count instead of all counting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace vorlane {

class PublicTotal {
 public:
  // Counts the listed pastes at `second` in one snapshot of the database, calling `pinned` once
  // that snapshot is taken and before it counts.
  using Count = std::function<std::expected<int64_t, Error>(int64_t second,
                                                            const std::function<void()>& pinned)>;

  // The total at the current second of `clock` (read once this call's turn has come): followed
  // from a count of the same second, else through `count`. A failure is logged (throttled) and
  // gives 0.
  int64_t total(const Clock& clock, const Count& count) EXCLUDES(countMu_);

  // Around a commit that may change the listing, by an engine whose writes commit one at a time:
  // changeBegins before the commit can be seen, changeEnds once it is, with how many kAddsOne
  // jobs it committed and whether any other change may have come with them.
  void changeBegins() { generation_.fetch_add(1, std::memory_order_acq_rel); }
  void changeEnds(uint64_t added, bool other) {
    if (added > 0) added_.fetch_add(added, std::memory_order_relaxed);
    if (other) other_.fetch_add(1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }
  // The same for an engine whose writes may commit concurrently, after the commit: the total is
  // then counted again, never followed.
  void changed() {
    other_.fetch_add(1, std::memory_order_relaxed);
    generation_.fetch_add(2, std::memory_order_release);
  }

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Commits that may have changed existing rows (deletions, burns, sweeps).
  uint64_t otherChanges() const { return other_.load(std::memory_order_acquire); }

 private:
  // A sequence lock for the two counters after it: odd while a commit that changes them lands,
  // so that a count taken while it stays even and unchanged holds exactly the listed pastes the
  // counters say.
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> added_{0};  // kAddsOne jobs committed
  std::atomic<uint64_t> other_{0};  // commits with any other change to the listing

  // The last count, with the second and the counters it was taken at: valid through that second
  // while only kAddsOne jobs committed, each one more. Counting visits every listed row (80 ms at
  // a million), so each listing would otherwise cost time in proportion to the table, and every
  // public create a recount.
  Mutex countMu_;
  static constexpr int kLandingWaits = 1000;  // yields; a commit lands in tens of microseconds
  int64_t countSecond_ GUARDED_BY(countMu_) = -1;
  uint64_t countOther_ GUARDED_BY(countMu_) = 0;
  uint64_t countAdded_ GUARDED_BY(countMu_) = 0;
  int64_t countValue_ GUARDED_BY(countMu_) = 0;
  // Logged at most once a minute: under a full disk every listing would otherwise add a line.
  ThrottledLog failed_{std::chrono::minutes(1)};
};

}  // namespace vorlane
