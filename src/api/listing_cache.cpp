#include "api/listing_cache.h"

#include "json/writer.h"
#include "service/json_answer.h"

namespace vorlane {
namespace {

// Whether an answer made under `a` holds everything one made under `b` would: made no earlier in
// every respect.
bool covers(const ListingCache::Stamp& a, const ListingCache::Stamp& b) {
  return a.second >= b.second && a.listed >= b.listed && a.views >= b.views;
}

// Whether the listing shows `row` before the paste `p` created after it: by creation time,
// newest first; in one second those without expiry first, then by rowid (the listing query's
// order), and `p`, which has no expiry, has the largest rowid yet.
bool listedBefore(const PasteRow& row, const ListedPaste& p) {
  if (row.CreatedAt != p.CreatedAt) return row.CreatedAt > p.CreatedAt;
  return !row.ExpiresAt && row.RowID < p.RowID;
}

// The first page `page` once the pastes `added` were created, in that order.
ListingCache::Page withAdded(const ListingCache::Page& page, std::span<const ListedPaste> added) {
  ListingCache::Page out = page;
  const auto limit = static_cast<size_t>(page.limit);
  for (const ListedPaste& p : added) {
    ++out.total;
    size_t at = 0;
    while (at < out.rows.size() && listedBefore(out.rows[at], p)) ++at;
    // After every row of a full page: on a later page.
    if (at >= limit) continue;
    PasteRow row;
    row.ID = p.ID;
    row.CustomSlug = p.CustomSlug;
    row.Language = p.Language;
    row.Title = p.Title;
    row.Visibility = "public";
    row.CreatedAt = p.CreatedAt;
    row.Size = p.Size;
    row.RowID = p.RowID;
    out.rows.insert(out.rows.begin() + static_cast<ptrdiff_t>(at), std::move(row));
    if (out.rows.size() > limit) out.rows.pop_back();
  }
  return out;
}

}  // namespace

std::string ListingCache::render(const Page& page) {
  json::Value items = json::Value::array();
  for (const PasteRow& row : page.rows) {
    json::Value item = json::Value::object();
    item.set("created_at", row.CreatedAt)
        .set("custom_slug", nullStrPtr(row.CustomSlug))
        .set("id", row.ID)
        .set("language", nullStrPtr(row.Language))
        .set("size", row.Size)
        .set("title", nullStrPtr(row.Title))
        .set("view_count", row.ViewCount);
    items.push(std::move(item));
  }
  json::Value v = json::Value::object();
  v.set("items", std::move(items))
      .set("limit", page.limit)
      .set("offset", page.offset)
      .set("total", page.total);
  return jsonBody(v);
}

ListingCache::Build::~Build() {
  if (cache_) cache_->finish(key_, flight_, nullptr, nullptr);
}

void ListingCache::Build::keep(std::shared_ptr<const std::string> body,
                               std::shared_ptr<const Page> page) {
  if (auto* cache = std::exchange(cache_, nullptr)) {
    cache->finish(key_, flight_, std::move(body), std::move(page));
  }
}

ListingCache::Found ListingCache::find(int64_t limit, int64_t offset, const Stamp& now) {
  const std::pair key{limit, offset};
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  MutexLock lock(mu_);
  while (true) {
    auto it = pages_.find(key);
    if (it == pages_.end() || !covers(it->second->stamp, now)) {
      // Nothing made since this request began: it builds the page, and a build under an older
      // stamp still answers its own waiters but keeps nothing here.
      if (it == pages_.end() && pages_.size() >= kPages) {
        pages_.clear();
        exact_.clear();
      }
      auto flight = std::make_shared<Flight>(Flight{now, {}});
      pages_.insert_or_assign(key, flight);
      return {nullptr, Build(this, key, std::move(flight))};
    }
    std::shared_ptr<Flight> flight = it->second;
    Outcome& outcome = outcomeOf(*flight);
    ++waiting_;
    while (!outcome.done) {
      if (lock.waitUntil(made_, deadline) == std::cv_status::timeout) break;
    }
    --waiting_;
    if (!outcome.done) {
      // The build is slow (a busy database): go alone rather than queue behind it.
      return {nullptr, Build(nullptr, key, nullptr)};
    }
    if (outcome.body) return {outcome.body, {}};
    // That build failed: look again, and build when nobody else does.
  }
}

std::shared_ptr<const std::string> ListingCache::kept(int64_t limit, int64_t offset,
                                                      const Stamp& now) {
  MutexLock lock(mu_);
  auto it = pages_.find({limit, offset});
  if (it == pages_.end()) return nullptr;
  const Outcome& outcome = outcomeOf(*it->second);
  if (!outcome.done || !covers(it->second->stamp, now)) return nullptr;
  return outcome.body;
}

// The first pages kept under the generation before a commit, and what each becomes with the
// commit's pastes; installed once the commit can be seen.
class ListingCache::Landing final : public ListingObserver::Landing {
 public:
  explicit Landing(ListingCache* cache) : cache_(cache) {}
  void landed() noexcept override { cache_->install(taking_, made_); }

 private:
  friend class ListingCache;
  ListingCache* cache_;
  std::vector<std::pair<Key, std::shared_ptr<Flight>>> taking_;
  std::vector<std::shared_ptr<Flight>> made_;
};

std::unique_ptr<ListingObserver::Landing> ListingCache::pastesListing(
    std::span<const ListedPaste> added, uint64_t before, uint64_t after) noexcept {
  try {
    auto landing = std::make_unique<Landing>(this);
    std::vector<std::shared_ptr<const Page>> bases;  // each taken flight's page, read locked
    {
      MutexLock lock(mu_);
      for (auto it = exact_.begin(); it != exact_.end();) {
        const auto& [key, flight] = *it;
        auto current = pages_.find(key);
        if (current != pages_.end() && current->second->stamp.second > flight->stamp.second) {
          it = exact_.erase(it);  // of a second that is over
          continue;
        }
        if (key.second == 0 && flight->stamp.listed == before) {
          landing->taking_.emplace_back(key, flight);
          bases.push_back(outcomeOf(*flight).page);
        }
        ++it;
      }
    }
    if (landing->taking_.empty()) return nullptr;
    // Rendered outside the lock, which readers on I/O threads take.
    for (size_t i = 0; i < bases.size(); ++i) {
      auto page = std::make_shared<const Page>(withAdded(*bases[i], added));
      auto body = std::make_shared<const std::string>(render(*page));
      Stamp stamp = landing->taking_[i].second->stamp;
      stamp.listed = after;
      landing->made_.push_back(
          std::make_shared<Flight>(Flight{stamp, {true, std::move(body), page}}));
    }
    return landing;
  } catch (...) {
    return nullptr;  // out of memory: the pages end as their stamps say and are made again
  }
}

void ListingCache::install(const std::vector<std::pair<Key, std::shared_ptr<Flight>>>& taking,
                           const std::vector<std::shared_ptr<Flight>>& made) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < taking.size(); ++i) {
    const Key& key = taking[i].first;
    auto base = exact_.find(key);
    if (base == exact_.end() || base->second != taking[i].second) continue;  // dropped
    base->second = made[i];
    // A request that began while the commit landed may have taken the page over; the pastes
    // taken in are as new as its build, which still answers its own waiters. A newer build (the
    // next second, views counted) stays.
    auto it = pages_.find(key);
    if (it == pages_.end()) {
      pages_.emplace(key, made[i]);
    } else if (covers(made[i]->stamp, it->second->stamp)) {
      it->second = made[i];
    }
  }
}

void ListingCache::finish(const std::pair<int64_t, int64_t>& key,
                          const std::shared_ptr<Flight>& flight,
                          std::shared_ptr<const std::string> body,
                          std::shared_ptr<const Page> page) {
  {
    MutexLock lock(mu_);
    Outcome& outcome = outcomeOf(*flight);
    outcome.done = true;
    outcome.body = body;
    if (body && page) {
      outcome.page = std::move(page);
      auto base = exact_.find(key);
      if (base == exact_.end()) {
        exact_.emplace(key, flight);
      } else if (covers(flight->stamp, base->second->stamp)) {
        base->second = flight;
      }
    }
    // A failed build leaves nothing kept, unless a newer one took the page over meanwhile.
    if (auto it = pages_.find(key); !body && it != pages_.end() && it->second == flight) {
      pages_.erase(it);
    }
  }
  made_.notify_all();
}

}  // namespace vorlane
