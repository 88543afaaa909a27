// What both engines of the Store share: storing checked creations, view counts held in memory,
// the caches of listings and the sweeper's thread.
#include "storage/store.h"

#include <fmt/format.h>

#include "storage/deletion_token.h"
#include "storage/identifiers.h"
#include "storage/postgres_store.h"
#include "storage/row_cache.h"
#include "storage/sqlite_store.h"

namespace vorlane {
bool Store::isPostgresUrl(std::string_view db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

std::expected<std::unique_ptr<Store>, Error> Store::OpenStore(const std::string& db,
                                                              const Clock& clock,
                                                              StoreOptions options) {
  if (isPostgresUrl(db)) {
    auto s = PostgresStore::Open(db, clock, options.connections);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Store>(std::move(*s));
  }
  auto s = SqliteStore::Open(db, clock);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Store>(std::move(*s));
}

std::expected<Paste, Error> Store::CreatePaste(Paste p, PreparedPaste checked) {
  // Drawn before the write, which then draws again only on a collision.
  std::string id = genId_(6);
  PreparedPaste& row = checked;
  // A public paste is listed at once: its size is counted here, not read back by the listings.
  if (row.listing() != ListingEffect::kNone) row.Chars = textLength(p.Content);

  std::string token = genDeletionToken();
  auto digest = deletionTokenDigest(token);
  if (!digest) return std::unexpected(digest.error());

  if (auto inserted = insertPaste(p, row, *digest, id); !inserted) {
    return std::unexpected(inserted.error());
  }
  if (row.listing() != ListingEffect::kNone) keepCharCount(id, row.CreatedAt, row.Chars);

  p.ID = std::move(id);
  p.CreatedAt = row.CreatedAt;
  p.ExpiresAt = row.ExpiresAt;
  p.Visibility = std::string(row.Visibility);
  p.DeletionToken = std::move(token);
  return p;
}

Store::ViewShard& Store::viewShard(std::string_view id) {
  return views_[std::hash<std::string_view>{}(id) % kViewShards];
}

void Store::IncrementViews(std::string_view id) {
  ViewShard& s = viewShard(id);
  {
    std::lock_guard lock(s.mu);
    auto it = s.pending.find(id);
    if (it == s.pending.end()) it = s.pending.emplace(std::string(id), 0).first;
    ++it->second;
    // Inside the lock, so a reader that finds none held has no view in the shards to miss.
    viewsCounted_.fetch_add(1);
  }
  // The first view since the engine took them makes it due; later ones ride along, and find the
  // flag set without writing it.
  if (!viewsArmed_.load(std::memory_order_relaxed) && !viewsArmed_.exchange(true)) viewsDue();
}

void Store::addViews(PasteRow& row) {
  ViewShard& s = viewShard(row.ID);
  std::lock_guard lock(s.mu);
  if (auto it = s.pending.find(row.ID); it != s.pending.end()) row.ViewCount += it->second;
  if (auto it = s.applying.find(row.ID); it != s.applying.end()) row.ViewCount += it->second;
}

std::vector<std::pair<std::string, int64_t>> Store::takeViews() {
  // Views counted from here on arm the next deadline; those already counted are taken now.
  viewsArmed_.store(false);
  std::vector<std::pair<std::string, int64_t>> taken;
  for (ViewShard& s : views_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, n] : s.pending) {
      s.applying[id] += n;
      taken.emplace_back(id, n);
    }
    s.pending.clear();
  }
  return taken;
}

void Store::settleViews(bool committed) {
  int64_t lost = 0;
  for (ViewShard& s : views_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, n] : s.applying) {
      viewsLanded_.fetch_add(n);
      if (!committed) {
        lost += n;
      } else if (rowCache_) {
        rowCache_->addViews(id, n);
      }
    }
    s.applying.clear();
  }
  if (lost > 0) viewsFailed_.report("storage failure: views not counted: the commit failed");
}

void Store::dropViews(std::string_view why) {
  viewsArmed_.store(false);
  for (ViewShard& s : views_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, n] : s.pending) viewsLanded_.fetch_add(n);
    s.pending.clear();
  }
  viewsFailed_.report(fmt::format("storage failure: views not counted: {}", why));
}

std::expected<int64_t, Error> Store::charCount(
    const PasteRow& row, const std::function<std::expected<int64_t, Error>()>& count) {
  {
    std::lock_guard lock(charsMu_);
    auto it = chars_.find(row.ID);
    if (it != chars_.end() && it->second.first == row.CreatedAt) return it->second.second;
  }
  auto n = count();
  if (!n) return n;
  keepCharCount(row.ID, row.CreatedAt, *n);
  return n;
}

void Store::keepCharCount(const std::string& id, int64_t createdAt, int64_t chars) {
  std::lock_guard lock(charsMu_);
  if (chars_.size() >= kCharCounts) chars_.clear();
  chars_.insert_or_assign(id, std::pair{createdAt, chars});
}

int64_t Store::publicTotal(const PublicCount& count) {
  std::lock_guard lock(countMu_);
  const int64_t second = now();
  // The counters as they stand while no listed commit lands (the generation even and the same
  // before and after reading them); none when one is landing.
  auto counters = [this]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    const uint64_t seq = listedGeneration_.load(std::memory_order_acquire);
    if (seq & 1) return std::nullopt;
    const uint64_t other = listedOther_.load(std::memory_order_relaxed);
    const uint64_t added = listedAdded_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (listedGeneration_.load(std::memory_order_relaxed) != seq) return std::nullopt;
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
    countFailed_.report("storage failure: public total not counted: " + n.error().message);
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

int64_t textLength(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size() && text[i] != '\0';) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    ++n;
  }
  return n;
}

void Store::StartSweeper(std::chrono::milliseconds every) {
  // Cans half written when the last process stopped go first, before this one writes any.
  dropAbandoned(true);
  sweeperThread_ = std::thread([this, every] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + every;
    bool tickWaiting = false;
    while (true) {
      if (!tickWaiting) {
        std::unique_lock lock(sweeperMu_);
        if (sweeperCv_.wait_until(lock, next, [&] { return sweeperStopping_; })) return;
        next += every;
      }
      tickWaiting = false;
      SweepExpired();
      dropAbandoned(false);
      if (auto released = ReleaseCustomSlugs(); !released)
        sweepFailed_.report("storage failure: sweeper: releasing slugs: " +
                            released.error().message);
      // Ticks that fell due during the sweep collapse into one, which runs at once.
      auto t = Clock::now();
      if (t >= next) {
        tickWaiting = true;
        while (next <= t) next += every;
      }
    }
  });
}

void Store::dropAbandoned(bool atStart) {
  auto dropped = DropAbandonedCans(atStart);
  if (!dropped) {
    sweepFailed_.report("storage failure: sweeper: dropping abandoned cans: " +
                        dropped.error().message);
  } else if (*dropped > 0) {
    logf("removed {} can(s) left half written", *dropped);
  }
}

std::expected<std::string_view, Error> Store::itemPiece(const CanItem& item, int64_t offset,
                                                        size_t n, std::string& scratch) {
  if (item.Bytes == nullptr) return item.Content.substr(static_cast<size_t>(offset), n);
  if (auto r = item.Bytes->readAt(offset, n, scratch); !r) return std::unexpected(r.error());
  return std::string_view(scratch);
}

void Store::stopSweeper() {
  {
    std::lock_guard lock(sweeperMu_);
    sweeperStopping_ = true;
  }
  sweeperCv_.notify_all();
  if (sweeperThread_.joinable()) sweeperThread_.join();
}

}  // namespace vorlane
