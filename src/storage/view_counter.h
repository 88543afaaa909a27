// Views counted in memory and not yet in the database: counted on the read path, taken by the
// engine for a commit, settled after it; reads add the views their snapshot of the database lacks.
//
// Synchronisation: each shard of counts by its own mutex, so that reads on many threads seldom
// meet on one; the counters are atomics. The engine brackets each commit of views taken with
// landing() and landed(), a sequence lock (odd while the commit lands) that readers retry on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace vorlane {

class RowCache;

// A hash that finds std::string keys by std::string_view.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class ViewCounter {
 public:
  // `due` is called, on the counting thread, by the first view counted since the engine last
  // took them: the engine must then take them within its delay.
  explicit ViewCounter(std::function<void()> due) : due_(std::move(due)) {}

  void count(std::string_view id);
  // Adds to `viewCount` the views of `id` held here (counted, or taken into a commit under way).
  void addTo(std::string_view id, int64_t& viewCount);
  // Takes the views counted so far for writing: they move from pending to applying, where reads
  // still see them, and views counted from here on make the engine due again.
  std::vector<std::pair<std::string, int64_t>> take();
  // After the commit that carried the views taken: forgets them, which are in the rows now (and
  // added to the rows kept in `cache`, if any) or, when it failed, lost (logged).
  void settle(bool committed, RowCache* cache);
  // Forgets the views counted so far, logging `why` (throttled).
  void drop(std::string_view why);
  void reportFailed(const std::string& message) { failed_.report(message); }

  void landing() { seq_.fetch_add(1); }
  void landed() { seq_.fetch_add(1); }
  uint64_t seq() const { return seq_.load(); }
  // Whether any view may be held here. Landed is read first: counted can only have grown since,
  // so equal means none was held at that point.
  bool anyHeld() const {
    const uint64_t landed = landed_.load();
    return landed != counted_.load();
  }
  uint64_t counted() const { return counted_.load(std::memory_order_acquire); }

 private:
  using Counts = std::unordered_map<std::string, int64_t, IdHash, std::equal_to<>>;
  struct Shard {
    // Held while settle adds the views to the rows a RowCache keeps, which takes that cache's
    // shard lock inside this one: a shard of counts before a shard of rows, never the reverse.
    Mutex mu;
    Counts pending GUARDED_BY(mu);   // since the engine last took them
    Counts applying GUARDED_BY(mu);  // taken into the commit under way
  };
  static constexpr size_t kShards = 16;
  Shard& shard(std::string_view id) { return shards_[IdHash{}(id) % kShards]; }

  const std::function<void()> due_;
  std::array<Shard, kShards> shards_;
  // Views counted, and those since written or dropped: while the two are equal no view sits in
  // the shards, and reads skip them. One counter per view on the read path, the other moved only
  // by the engine's writing.
  std::atomic<uint64_t> counted_{0};
  std::atomic<uint64_t> landed_{0};
  // Set by the first view counted after the engine took them, which then calls due_.
  std::atomic<bool> armed_{false};
  std::atomic<uint64_t> seq_{0};
  // Logged at most once a minute: under a full disk every read would otherwise add a line.
  ThrottledLog failed_{std::chrono::minutes(1)};
};

}  // namespace vorlane
