// The bound on the database's size (VORLANE_MAX_DB_BYTES): whether creates may still add to it.
// Creates ask `full()` and are answered 507 while it holds; reads and deletes never ask, so they
// go on, and a deletion or the sweeper's purge frees room that the next measurement sees.
//
// The size is measured by the store (Store::databaseBytes: on SQLite the pages in use, on
// PostgreSQL pg_database_size) on a thread of its own, at start and then every `every` (5 s by
// default), never on a request's path. Between measurements each stored creation adds its bytes
// to the estimate at once, and one of kEarlyBytes or more wakes the thread for a fresh measure,
// so the estimate is never staler than `every`. A row takes more room than its content (indexes,
// pages, PostgreSQL's tuple and TOAST overhead), so the bytes added are scaled by the growth per
// content byte the last measurements showed: 2 until one has seen enough writes, then that
// ratio within 1 to 4 (measured: about 1.15 on SQLite and 1.5 on PostgreSQL with 4 KiB creates).
// A create that takes the estimate past the bound also asks for a measurement at once, so a
// refusal the estimate alone decided is confirmed or lifted within one read. A failed measurement
// keeps the last figure and is logged (throttled).
//
// Thread-safety: full(), bytes() and added() are lock-free and may be called from any thread;
// the refresh thread's state is guarded by mu_. start() and stop() are called once each, from the
// main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "storage/store.h"

namespace vorlane {

class SpaceLimit {
 public:
  static constexpr std::chrono::milliseconds kRefresh{5000};
  // A stored creation this large asks for a measurement before the next period: a few such
  // writes could otherwise pass the bound by a wide margin within one period.
  static constexpr int64_t kEarlyBytes = int64_t{1} << 20;

  // `store` must outlive this object; `maxBytes` above 0.
  SpaceLimit(Store& store, int64_t maxBytes, std::chrono::milliseconds every = kRefresh)
      : store_(store), max_(maxBytes), every_(every) {}
  ~SpaceLimit() { stop(); }
  SpaceLimit(const SpaceLimit&) = delete;
  SpaceLimit& operator=(const SpaceLimit&) = delete;

  // Measures once (so the first request already knows) and starts the refresh thread.
  void start();
  // Ends the refresh thread; idempotent.
  void stop();

  // Whether the database's size, as last measured plus what was stored since, is beyond the
  // bound: creates are refused while it is.
  bool full() const { return bytes() > max_; }
  // The estimate: the last measurement plus the bytes creates stored since, scaled by growth_.
  int64_t bytes() const {
    return measured_.load(std::memory_order_relaxed) +
           static_cast<int64_t>(static_cast<double>(added_.load(std::memory_order_relaxed)) *
                                growth_.load(std::memory_order_relaxed));
  }
  int64_t maxBytes() const { return max_; }
  // Tells of a creation stored with `n` bytes of content.
  void added(int64_t n);
  // Measures now, on the calling thread (the refresh thread, and tests).
  void measure();

 private:
  void run();

  Store& store_;
  const int64_t max_;
  const std::chrono::milliseconds every_;
  std::atomic<int64_t> measured_{0};
  std::atomic<int64_t> added_{0};    // content bytes stored since the last measurement began
  std::atomic<double> growth_{2.0};  // database bytes per content byte, as last seen
  // Written by the measuring thread alone (measure() runs there, or in tests alone).
  int64_t lastMeasured_ = -1;
  ThrottledLog failures_{std::chrono::minutes(1)};
  Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool early_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The message of a create refused while the database is full.
inline constexpr std::string_view kStorageFull =
    "this server is out of storage space: new pastes are refused until room is freed; reading "
    "and deleting still work";

}  // namespace vorlane
