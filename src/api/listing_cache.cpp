#include "api/listing_cache.h"

namespace vorlane {
namespace {

// Whether an answer made under `a` holds everything one made under `b` would: made no earlier in
// every respect.
bool covers(const ListingCache::Stamp& a, const ListingCache::Stamp& b) {
  return a.second >= b.second && a.listed >= b.listed && a.views >= b.views;
}

}  // namespace

ListingCache::Build::~Build() {
  if (cache_) cache_->finish(key_, flight_, nullptr);
}

void ListingCache::Build::keep(std::shared_ptr<const std::string> body) {
  if (auto* cache = std::exchange(cache_, nullptr)) cache->finish(key_, flight_, std::move(body));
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
      auto flight = std::make_shared<Flight>(Flight{now, false, nullptr});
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

void ListingCache::finish(const std::pair<int64_t, int64_t>& key,
                          const std::shared_ptr<Flight>& flight,
                          std::shared_ptr<const std::string> body) {
  {
    std::lock_guard lock(mu_);
    flight->done = true;
    flight->body = body;
    // A failed build leaves nothing kept, unless a newer one took the page over meanwhile.
    if (auto it = pages_.find(key); !body && it != pages_.end() && it->second == flight) {
      pages_.erase(it);
    }
  }
  made_.notify_all();
}

}  // namespace vorlane
