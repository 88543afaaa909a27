// What operators took down and the contents they blocked, as every process serves them: names
// whose reads answer the operator's notice (451, or 410 when the reason is not legal) before any
// cache or row is looked at, and the digests of contents a create is refused for. Both come from
// the store's tables (storage/moderation), which `vorlane takedown` and `unblock-hash` write from
// any process; each process reads them again once those it holds are a second old, so a
// take-down reaches every server, caches included, within a second.
//
// Synchronisation: one mutex over what is held; the reading from the store runs under it at most
// once a second. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "storage/moderation.h"
#include "storage/store.h"

namespace vorlane {

class TakedownList {
 public:
  // `store` and `clock` must outlive this object.
  TakedownList(Store& store, const Clock& clock) : store_(store), clock_(clock) {}

  // The take-down of `name` (an id or a custom slug), if any.
  std::optional<moderation::Takedown> find(std::string_view name) EXCLUDES(mu_);
  // The digest ("sha256:...") of `content` when a block refuses it; the content is only hashed
  // while some block exists.
  std::optional<std::string> blocked(std::string_view content) EXCLUDES(mu_);

 private:
  void refresh() REQUIRES(mu_);

  Store& store_;
  const Clock& clock_;
  Mutex mu_;
  std::unordered_map<std::string, moderation::Takedown> names_ GUARDED_BY(mu_);
  std::unordered_set<std::string> digests_ GUARDED_BY(mu_);
  std::optional<Clock::Monotonic> readAt_ GUARDED_BY(mu_);
  ThrottledLog failed_{std::chrono::minutes(1)};
};

}  // namespace vorlane
