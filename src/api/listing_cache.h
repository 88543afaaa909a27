// Rendered answers of the public listing, one per page (limit and offset), so that a listing
// asked for again while nothing changed costs no query and no encoding.
//
// An answer is valid while the second it was made in lasts and the store has neither committed a
// group nor counted a view since (the same rule as the listing's cached total, plus views, since
// the listing shows view counts). Writes and views of other processes on a shared database move
// neither counter here, so such an answer may miss them until its second ends: never more than
// one second stale. Bounded: at most kPages answers, all dropped when full. Used by
// the listing handler; thread-safe (one mutex, held only to look up or store a pointer).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vorlane {

class ListingCache {
 public:
  // What an answer is valid for: the second, the store's write generation and views counted.
  struct Stamp {
    int64_t second = 0;
    uint64_t writes = 0;
    uint64_t views = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static constexpr size_t kPages = 64;

  // The answer kept for the page, when it was made under `now`; null otherwise.
  std::shared_ptr<const std::string> find(int64_t limit, int64_t offset, const Stamp& now);
  // Keeps `body` as the page's answer, made from a read that began under `stamp`.
  void keep(int64_t limit, int64_t offset, const Stamp& stamp,
            std::shared_ptr<const std::string> body);

 private:
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const std::string> body;
  };
  std::mutex mu_;
  std::map<std::pair<int64_t, int64_t>, Entry> pages_;  // guarded by mu_
};

}  // namespace vorlane
