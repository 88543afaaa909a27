#include "api/listing_cache.h"

#include "api/json_answer.h"
#include "json/writer.h"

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
  std::unique_lock lock(mu_);
  while (true) {
    auto it = pages_.find(key);
    if (it == pages_.end() || !covers(it->second->stamp, now)) {
      // Nothing made since this request began: it builds the page, and a build under an older
      // stamp still answers its own waiters but keeps nothing here.
      if (it == pages_.end() && pages_.size() >= kPages) pages_.clear();
      auto flight = std::make_shared<Flight>(Flight{now, false, nullptr, nullptr});
      pages_.insert_or_assign(key, flight);
      return {nullptr, Build(this, key, std::move(flight))};
    }
    std::shared_ptr<Flight> flight = it->second;
    ++waiting_;
    const bool done = made_.wait_until(lock, deadline, [&] { return flight->done; });
    --waiting_;
    if (!done) {
      // The build is slow (a busy database): go alone rather than queue behind it.
      return {nullptr, Build(nullptr, key, nullptr)};
    }
    if (flight->body) return {flight->body, {}};
    // That build failed: look again, and build when nobody else does.
  }
}

std::shared_ptr<const std::string> ListingCache::kept(int64_t limit, int64_t offset,
                                                      const Stamp& now) {
  std::lock_guard lock(mu_);
  auto it = pages_.find({limit, offset});
  if (it == pages_.end() || !it->second->done || !covers(it->second->stamp, now)) return nullptr;
  return it->second->body;
}

void ListingCache::pastesListed(std::span<const ListedPaste> added, uint64_t before,
                                uint64_t after) noexcept {
  try {
    std::vector<std::pair<std::pair<int64_t, int64_t>, std::shared_ptr<Flight>>> taking;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, flight] : pages_) {
        if (key.second == 0 && flight->done && flight->page && flight->stamp.listed == before) {
          taking.emplace_back(key, flight);
        }
      }
    }
    // Rendered outside the lock, which readers on I/O threads take.
    std::vector<std::shared_ptr<Flight>> made;
    for (const auto& [key, flight] : taking) {
      auto page = std::make_shared<const Page>(withAdded(*flight->page, added));
      auto body = std::make_shared<const std::string>(render(*page));
      Stamp stamp = flight->stamp;
      stamp.listed = after;
      made.push_back(std::make_shared<Flight>(Flight{stamp, true, std::move(body), page}));
    }
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < taking.size(); ++i) {
      // Unless a request took the page over meanwhile: its build holds the pastes already.
      auto it = pages_.find(taking[i].first);
      if (it != pages_.end() && it->second == taking[i].second) it->second = std::move(made[i]);
    }
  } catch (...) {
    // Out of memory: the pages end as their stamps say and are made again.
  }
}

void ListingCache::finish(const std::pair<int64_t, int64_t>& key,
                          const std::shared_ptr<Flight>& flight,
                          std::shared_ptr<const std::string> body,
                          std::shared_ptr<const Page> page) {
  {
    std::lock_guard lock(mu_);
    flight->done = true;
    flight->body = body;
    if (body) flight->page = std::move(page);
    // A failed build leaves nothing kept, unless a newer one took the page over meanwhile.
    if (auto it = pages_.find(key); !body && it != pages_.end() && it->second == flight) {
      pages_.erase(it);
    }
  }
  made_.notify_all();
}

}  // namespace vorlane
