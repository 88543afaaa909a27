#include "storage/public_total.h"

#include <optional>
#include <thread>
#include <utility>

namespace vorlane {

int64_t PublicTotal::total(const Clock& clock, const Count& count) {
  MutexLock lock(countMu_);
  const int64_t second = clock.unixSeconds();
  // The counters as they stand while no listed commit lands (the generation even and the same
  // before and after reading them); none when one is landing.
  auto counters = [this]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    const uint64_t seq = generation_.load(std::memory_order_acquire);
    if (seq & 1) return std::nullopt;
    const uint64_t other = other_.load(std::memory_order_relaxed);
    const uint64_t added = added_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (generation_.load(std::memory_order_relaxed) != seq) return std::nullopt;
    return std::pair{other, added};
  };
  auto before = counters();
  // A listed commit is landing, for as long as its commit takes: wait for it rather than count
  // every listed row (80 ms at a million) in a snapshot that could not be kept.
  for (int i = 0; !before && i < kLandingWaits; ++i) {
    std::this_thread::yield();
    before = counters();
  }
  // Views do not change the set, and each kAddsOne job added one listed paste.
  if (before && second == countSecond_ && before->first == countOther_) {
    return countValue_ + static_cast<int64_t>(before->second - countAdded_);
  }
  // The counters again once the count's snapshot is taken: equal, no listed commit began in
  // between, so the snapshot holds exactly what they say. Taken around the snapshot's start rather
  // than the whole count, which under 1,000 public creates a second nearly always overlapped one.
  std::optional<std::pair<uint64_t, uint64_t>> pinned;
  auto n = count(second, [&] { pinned = counters(); });
  if (!n) {
    failed_.report("storage failure: public total not counted: " + n.error().message);
    return 0;
  }
  // Kept only then. A count that cannot be kept leaves the one kept before, which still holds
  // for its counters.
  if (before && pinned == before) {
    countSecond_ = second;
    countOther_ = before->first;
    countAdded_ = before->second;
    countValue_ = *n;
  }
  return *n;
}

}  // namespace vorlane
