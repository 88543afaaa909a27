#include "storage/view_counter.h"

#include <fmt/format.h>

#include "storage/row_cache.h"

namespace vorlane {

void ViewCounter::count(std::string_view id) {
  Shard& s = shard(id);
  {
    MutexLock lock(s.mu);
    auto it = s.pending.find(id);
    if (it == s.pending.end()) it = s.pending.emplace(std::string(id), 0).first;
    ++it->second;
    // Inside the lock, so a reader that finds none held has no view in the shards to miss.
    counted_.fetch_add(1);
  }
  // The first view since the engine took them makes it due; later ones ride along, and find the
  // flag set without writing it.
  if (!armed_.load(std::memory_order_relaxed) && !armed_.exchange(true)) due_();
}

void ViewCounter::addTo(std::string_view id, int64_t& viewCount) {
  Shard& s = shard(id);
  MutexLock lock(s.mu);
  if (auto it = s.pending.find(id); it != s.pending.end()) viewCount += it->second;
  if (auto it = s.applying.find(id); it != s.applying.end()) viewCount += it->second;
}

std::vector<std::pair<std::string, int64_t>> ViewCounter::take() {
  // Views counted from here on arm the next deadline; those already counted are taken now.
  armed_.store(false);
  std::vector<std::pair<std::string, int64_t>> taken;
  for (Shard& s : shards_) {
    MutexLock lock(s.mu);
    for (auto& [id, n] : s.pending) {
      s.applying[id] += n;
      taken.emplace_back(id, n);
    }
    s.pending.clear();
  }
  return taken;
}

void ViewCounter::settle(bool committed, RowCache* cache) {
  int64_t lost = 0;
  for (Shard& s : shards_) {
    MutexLock lock(s.mu);
    for (auto& [id, n] : s.applying) {
      landed_.fetch_add(n);
      if (!committed) {
        lost += n;
      } else if (cache != nullptr) {
        cache->addViews(id, n);
      }
    }
    s.applying.clear();
  }
  if (lost > 0) failed_.report("storage failure: views not counted: the commit failed");
}

void ViewCounter::drop(std::string_view why) {
  armed_.store(false);
  for (Shard& s : shards_) {
    MutexLock lock(s.mu);
    for (auto& [id, n] : s.pending) landed_.fetch_add(n);
    s.pending.clear();
  }
  failed_.report(fmt::format("storage failure: views not counted: {}", why));
}

}  // namespace vorlane
