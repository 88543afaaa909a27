// The expiry sweeper of the Store.
#include <limits>

#include "base/log.h"
#include "storage/store.h"

namespace vorlane {
namespace {

constexpr int64_t kGraceSeconds = 604800;       // soft-deleted rows are purged after 7 days
constexpr int64_t kSlugLeaseSeconds = 2592000;  // custom slugs are freed 30 days after creation

// The deleted_at IS NULL test keeps the first deletion time. Without it, each sweep would stamp
// expired rows again and their grace period would never run out.
constexpr const char* kExpire =
    "UPDATE pastes SET deleted_at=? WHERE expires_at IS NOT NULL AND expires_at < ? AND "
    "deleted_at IS NULL";
constexpr const char* kPurge = "DELETE FROM pastes WHERE deleted_at IS NOT NULL AND deleted_at < ?";
constexpr const char* kRelease =
    "UPDATE pastes SET custom_slug = NULL WHERE custom_slug IS NOT NULL AND ((expires_at IS NOT "
    "NULL AND expires_at > 0 AND expires_at < ?) OR created_at < ?)";

}  // namespace

// Runs the soft delete and then the purge as separate writes, so a failed expiry still lets the
// purge go ahead. A row expired at t = 1000000 gets that as its deleted_at and is purged by the
// first sweep whose time is above 1604800.
void Store::SweepExpired() {
  const int64_t t = now();
  // Two statements, each committed on its own; a failure of either changes nothing else, and
  // the next sweep tries again.
  auto expired = write([&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(kExpire);
    if (!st) return std::unexpected(st.error());
    st->bind(1, t).bind(2, t);
    return st->run();
  });
  if (!expired)
    sweepFailed_.report("storage failure: sweeper: expiring: " + expired.error().message);
  auto purged = write([&](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare(kPurge);
    if (!st) return std::unexpected(st.error());
    st->bind(1, t - kGraceSeconds);
    return st->run();
  });
  if (!purged) sweepFailed_.report("storage failure: sweeper: purging: " + purged.error().message);
}

// Does both steps in one write job, so they share a single outcome, and hands errors to the caller
// instead of reporting them.
std::expected<Store::SweepCounts, Error> Store::SweepNow(bool allDeleted) {
  const int64_t t = now();
  return write([&](db::Connection& c) -> std::expected<SweepCounts, Error> {
    SweepCounts n;
    auto expire = c.prepare(kExpire);
    if (!expire) return std::unexpected(expire.error());
    expire->bind(1, t).bind(2, t);
    if (auto r = expire->run(); !r) return std::unexpected(r.error());
    // Read before the purge runs, so that the count covers the expiry alone.
    n.expired = c.changes();
    auto purge = c.prepare(kPurge);
    if (!purge) return std::unexpected(purge.error());
    // The maximum as cutoff matches practically every soft-deleted row, including those the
    // statement above has just marked.
    purge->bind(1, allDeleted ? std::numeric_limits<int64_t>::max() : t - kGraceSeconds);
    if (auto r = purge->run(); !r) return std::unexpected(r.error());
    n.removed = c.changes();
    return n;
  });
}

std::expected<int64_t, Error> Store::ReleaseCustomSlugs() {
  const int64_t t = now();
  auto released = write([&](db::Connection& c) -> std::expected<int64_t, Error> {
    auto st = c.prepare(kRelease);
    if (!st) return std::unexpected(st.error());
    // At t = 10000000 the second cutoff is 7408000: a paste created before that loses its slug
    // even if it has not expired, but the row itself stays.
    st->bind(1, t).bind(2, t - kSlugLeaseSeconds);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return c.changes();
  });
  if (!released) return released;
  if (*released > 0) logf("released {} custom slug(s)", *released);
  return released;
}

void Store::StartSweeper(std::chrono::milliseconds every) {
  sweeperThread_ = std::thread([this, every] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + every;
    bool tickWaiting = false;
    while (true) {
      if (!tickWaiting) {
        // The lock must end with this block, because the writes of the sweep queue their jobs
        // under the same mutex.
        std::unique_lock lock(writeMu_);
        if (sweeperCv_.wait_until(lock, next, [&] { return sweeperStopping_; })) return;
        next += every;
      }
      tickWaiting = false;
      SweepExpired();
      if (auto released = ReleaseCustomSlugs(); !released)
        sweepFailed_.report("storage failure: sweeper: releasing slugs: " +
                            released.error().message);
      // Ticks that fell due during the sweep collapse into one, which runs at once.
      auto t = Clock::now();
      // With a 10 s interval, a sweep begun at 10 s and ending at 35 s finds next at 20 s. One
      // sweep follows at once and next moves to 40 s. The interval must be positive, or the loop
      // that advances next would not end.
      if (t >= next) {
        tickWaiting = true;
        while (next <= t) next += every;
      }
    }
  });
}

}  // namespace vorlane
