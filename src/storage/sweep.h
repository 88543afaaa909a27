// The expiry sweep, the release of custom slugs and the sweeper's thread, written once for both
// engines over a small execution seam: each engine runs a sweep job as one write of its own
// (SweepJob), in which the shared SQL (statements.h) runs through a SweepExec.
//
// Synchronisation: start and stop from the store's owner; sweeps run on the sweeper's thread
// (sweeper.h) or on the caller's (sweepNow, the command line); the engine's jobs synchronise
// the writes themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/log.h"
#include "storage/store.h"
#include "storage/sweeper.h"

namespace vorlane {

// Runs one statement of the shared SQL with integer parameters; the rows it changed.
using SweepExec =
    std::function<std::expected<int64_t, Error>(const char* sql, std::span<const int64_t>)>;
// Whether a sweep job takes the sweep's turn among processes on one database: not at all, only
// when free (the job is skipped, successfully, when another process holds it), or waiting.
enum class SweepTurn { kNone, kIfFree, kWait };
// Runs `f` as one write committed on its own (a job of the SQLite writer, a PostgreSQL
// transaction) holding the turn `turn` asks for; a failure of `f` undoes what it wrote.
using SweepJob = std::function<std::expected<void, Error>(
    SweepTurn turn, const std::function<std::expected<void, Error>(const SweepExec&)>& f)>;

class SweepRunner {
 public:
  // The sweeper's rules: soft-deleted rows are purged after 7 days; custom slugs are freed 30
  // days after their paste's creation.
  static constexpr int64_t kGraceSeconds = 604800;
  static constexpr int64_t kSlugLeaseSeconds = 2592000;
  // How long a row keeps its creator's network hash unless the store is told otherwise.
  static constexpr int64_t kCreatorRetentionSeconds = 2592000;

  // `now`: the store's current second; `job`: the engine's seam; `dropAbandoned`: the engine's
  // Store::dropAbandonedCans. All three must outlive the runner's sweeps.
  SweepRunner(std::function<int64_t()> now, SweepJob job,
              std::function<std::expected<int64_t, Error>(bool atStart)> dropAbandoned)
      : now_(std::move(now)), job_(std::move(job)), dropAbandoned_(std::move(dropAbandoned)) {}

  // Store::StartSweeper, Store::SweepExpired, Store::sweepNow and Store::ReleaseCustomSlugs.
  void start(std::chrono::milliseconds every);
  void sweepExpired();
  std::expected<Store::SweepCounts, Error> sweepNow(bool allDeleted);
  std::expected<int64_t, Error> releaseCustomSlugs();
  // Ends the sweeper thread, letting a sweep in progress finish; idempotent. Engines call it
  // first when they stop, since a sweep needs the rest of the engine.
  void stop() { sweeper_.stop(); }
  // Rows keep their creator's network hash for `seconds` after their creation; from any thread.
  void setCreatorRetention(int64_t seconds) {
    creatorRetention_.store(seconds, std::memory_order_relaxed);
  }

 private:
  // dropAbandonedCans, its failure reported (throttled) and its removals logged.
  void dropAbandoned(bool atStart);

  const std::function<int64_t()> now_;
  const SweepJob job_;
  const std::function<std::expected<int64_t, Error>(bool)> dropAbandoned_;
  Sweeper sweeper_;
  std::atomic<int64_t> creatorRetention_{kCreatorRetentionSeconds};
  // Failures nobody is answered about, logged at most once a minute each: under a full disk
  // every sweep would otherwise add a line.
  ThrottledLog failed_{std::chrono::minutes(1)};
};

}  // namespace vorlane
