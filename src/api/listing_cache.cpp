#include "api/listing_cache.h"

namespace vorlane {

std::shared_ptr<const std::string> ListingCache::find(int64_t limit, int64_t offset,
                                                      const Stamp& now) {
  std::lock_guard lock(mu_);
  auto it = pages_.find({limit, offset});
  if (it == pages_.end() || !(it->second.stamp == now)) return nullptr;
  return it->second.body;
}

void ListingCache::keep(int64_t limit, int64_t offset, const Stamp& stamp,
                        std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  if (pages_.size() >= kPages && !pages_.contains({limit, offset})) pages_.clear();
  pages_.insert_or_assign({limit, offset}, Entry{stamp, std::move(body)});
}

}  // namespace vorlane
