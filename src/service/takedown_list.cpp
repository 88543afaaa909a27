#include "service/takedown_list.h"

namespace vorlane {

void TakedownList::refresh() {
  const Clock::Monotonic now = clock_.monotonic();
  if (readAt_ && now - *readAt_ < std::chrono::seconds(1)) return;
  readAt_ = now;
  auto names = moderation::takedowns(store_);
  auto digests = moderation::blockedDigests(store_);
  if (!names || !digests) {
    failed_.report("storage failure: reading take-downs: " +
                   (names ? digests.error() : names.error()).message);
    return;
  }
  names_.clear();
  for (moderation::Takedown& t : *names) {
    std::string name = t.Name;
    names_.emplace(std::move(name), std::move(t));
  }
  digests_ = {digests->begin(), digests->end()};
}

std::optional<moderation::Takedown> TakedownList::find(std::string_view name) {
  MutexLock lock(mu_);
  refresh();
  auto it = names_.find(std::string(name));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> TakedownList::blocked(std::string_view content) {
  {
    MutexLock lock(mu_);
    refresh();
    if (digests_.empty()) return std::nullopt;
  }
  std::string digest = moderation::contentDigest(content);
  MutexLock lock(mu_);
  if (!digests_.contains(digest)) return std::nullopt;
  return digest;
}

}  // namespace vorlane
