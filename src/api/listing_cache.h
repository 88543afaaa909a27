// Rendered answers of the public listing, one per page (limit and offset), so that a listing
// asked for again while nothing changed costs no query and no encoding, and so that the requests
// that miss together make the answer once.
//
// An answer is valid while the second it was made in lasts and the store has neither committed a
// group that may change the listing nor counted a view since (the same rule as the listing's
// cached total, plus views, since the listing shows view counts). Writes and views of other
// processes on a shared database move neither counter here, so such an answer may miss them
// until its second ends: never more than one second stale.
//
// A commit that only adds pastes without expiry is taken into the first pages kept (offset 0)
// instead of ending them: the writer hands the new pastes over (ListingObserver) before its
// commit, and the pages made with them are kept once it landed and before the generation it
// moved to can be read. So under a steady stream of public creates a listing is still served
// from the kept answer rather than made again after each one (64 connections listing while
// public creates ran at 1,000/s: 0.24-0.46 of the quiet rate before, 0.69-0.75 after). Only
// pages read whole between two listed commits take pastes in: a page that a commit overlapped
// may already hold them.
//
// One flight per page and stamp: the first request that misses builds the answer and the others
// that miss under the same stamp wait for it instead of running the same queries beside it (64
// connections listing while creates ran at 1,000/s each made the page again after every create).
// A request never takes an answer older than its own stamp (a newer one does). Bounded: at most
// kPages answers, all dropped when full; a wait lasts at most kWaitLimit, then the waiter builds.
// Used by the listing handler; thread-safe (one mutex, mu_, held only to look up or store a
// pointer and never with another; waiters sleep on a condition variable).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "storage/store.h"

namespace vorlane {

class ListingCache : public ListingObserver {
  struct Flight;

 public:
  // A page of the listing as it is shown: its rows (those of ListPublic) and the total.
  struct Page {
    std::vector<PasteRow> rows;
    int64_t limit = 0;
    int64_t offset = 0;
    int64_t total = 0;
  };
  // The listing's JSON answer for `page`.
  static std::string render(const Page& page);

  // What an answer is valid for: the second, the store's listed generation and views counted.
  struct Stamp {
    int64_t second = 0;
    uint64_t listed = 0;
    uint64_t views = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static constexpr size_t kPages = 64;
  static constexpr std::chrono::milliseconds kWaitLimit{1000};

  // A page to build: the caller that holds one makes the answer and hands it to keep(); dropped
  // without that (the read failed), it lets the waiters go to build their own.
  class Build {
   public:
    Build() = default;
    Build(Build&& o) noexcept
        : cache_(std::exchange(o.cache_, nullptr)), key_(o.key_), flight_(std::move(o.flight_)) {}
    Build& operator=(Build&&) = delete;
    ~Build();
    // Keeps `body` as the page's answer under the stamp the build was given for, and hands it
    // to the requests waiting for it. `page`: what `body` was rendered from, when its rows are
    // exactly the listing at that stamp (no listed commit landed while they were read), so that
    // pastes added later can be taken in; null otherwise.
    void keep(std::shared_ptr<const std::string> body, std::shared_ptr<const Page> page = nullptr);

   private:
    friend class ListingCache;
    Build(ListingCache* cache, std::pair<int64_t, int64_t> key, std::shared_ptr<Flight> flight)
        : cache_(cache), key_(key), flight_(std::move(flight)) {}
    ListingCache* cache_ = nullptr;
    std::pair<int64_t, int64_t> key_;
    std::shared_ptr<Flight> flight_;
  };

  struct Found {
    std::shared_ptr<const std::string> body;  // the answer, when one was kept or made meanwhile
    Build build;                              // otherwise: the caller builds it
  };

  // The answer for the page under `now`: the one kept, or the one another request is making
  // (waited for), when made under `now` or later; else a Build for the caller to make it.
  Found find(int64_t limit, int64_t offset, const Stamp& now) EXCLUDES(mu_);
  // The answer kept for the page when made under `now` or later; null otherwise. Never waits
  // nor builds, so it suits a thread that must not block.
  std::shared_ptr<const std::string> kept(int64_t limit, int64_t offset, const Stamp& now)
      EXCLUDES(mu_);

  // Makes each first page kept under the generation `before` with the pastes a commit adds,
  // kept under `after` once the commit landed; other pages are left to end as their stamps say.
  // Null when no page takes them in.
  std::unique_ptr<ListingObserver::Landing> pastesListing(std::span<const ListedPaste> added,
                                                          uint64_t before,
                                                          uint64_t after) noexcept override
      EXCLUDES(mu_);

  // Requests now waiting for a build; for tests.
  size_t waiting() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waiting_;
  }

 private:
  // What a flight has made, guarded by the cache's mu_. The analysis cannot name a mutex of the
  // enclosing object from a flight's member, so this is reached only through outcomeOf, which
  // requires mu_.
  struct Outcome {
    bool done = false;
    std::shared_ptr<const std::string> body;  // null until done, or failed
    std::shared_ptr<const Page> page;         // see Build::keep
  };
  // One making of a page's answer; its waiters hold it, so a build that a newer one took over
  // still hands them its answer.
  struct Flight {
    Stamp stamp;      // fixed at construction
    Outcome outcome;  // only through outcomeOf
  };
  Outcome& outcomeOf(Flight& flight) REQUIRES(mu_) { return flight.outcome; }
  using Key = std::pair<int64_t, int64_t>;  // limit, offset
  class Landing;
  void finish(const Key& key, const std::shared_ptr<Flight>& flight,
              std::shared_ptr<const std::string> body, std::shared_ptr<const Page> page)
      EXCLUDES(mu_);
  // Landing::landed: keeps each of `made` for its page, unless the page it was made from is
  // no longer the newest that can take pastes in.
  void install(const std::vector<std::pair<Key, std::shared_ptr<Flight>>>& taking,
               const std::vector<std::shared_ptr<Flight>>& made) EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable made_;
  size_t waiting_ GUARDED_BY(mu_) = 0;
  // The latest flight of each page, made or under way.
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<Flight>> pages_ GUARDED_BY(mu_);
  // The newest answer of each first page that can take pastes in (one with a page), made or
  // taken in: the page's current flight, unless a request took that over to build it again.
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<Flight>> exact_ GUARDED_BY(mu_);
};

}  // namespace vorlane
