// The expiry sweep and the release of custom slugs, written once over the engine's SweepJob.
#include "storage/sweep.h"

#include <limits>

#include "base/log.h"
#include "storage/statements.h"

namespace vorlane {
namespace {

using Exec = SweepExec;

// Runs `sql` with `params`; the rows it changed.
std::expected<int64_t, Error> run(const Exec& exec, const char* sql,
                                  std::initializer_list<int64_t> params) {
  return exec(sql, std::span<const int64_t>(params.begin(), params.size()));
}

// Marks everything expired at `t` deleted; the number of pastes and can items marked.
std::expected<int64_t, Error> expireAll(const Exec& exec, int64_t t) {
  auto cans = run(exec, sql::kExpireCans, {t, t});
  if (!cans) return cans;
  auto items = run(exec, sql::kExpireCanItems, {t});
  if (!items) return items;
  auto pastes = run(exec, sql::kExpire, {t, t});
  if (!pastes) return pastes;
  return *items + *pastes;
}

// Removes the rows deleted before `before`; the number of pastes and can items removed.
std::expected<int64_t, Error> purgeAll(const Exec& exec, int64_t before) {
  auto pastes = run(exec, sql::kPurge, {before});
  if (!pastes) return pastes;
  auto cans = run(exec, sql::kPurgeCans, {before});
  if (!cans) return cans;
  auto gone = run(exec, sql::kPurgeGone, {before});
  if (!gone) return gone;
  return *pastes;
}

// Clears the creators' network hashes of rows created before `before`.
std::expected<void, Error> clearCreators(const Exec& exec, int64_t before) {
  auto pastes = run(exec, sql::kClearCreators, {before});
  if (!pastes) return std::unexpected(pastes.error());
  auto cans = run(exec, sql::kClearCanCreators, {before});
  if (!cans) return std::unexpected(cans.error());
  return {};
}

}  // namespace

void SweepRunner::start(std::chrono::milliseconds every) {
  // Cans half written when the last process stopped go first, before this one writes any.
  dropAbandoned(true);
  sweeper_.start(every, [this] {
    sweepExpired();
    dropAbandoned(false);
    if (auto released = releaseCustomSlugs(); !released) {
      failed_.report("storage failure: sweeper: releasing slugs: " + released.error().message);
    }
  });
}

void SweepRunner::dropAbandoned(bool atStart) {
  auto dropped = dropAbandoned_(atStart);
  if (!dropped) {
    failed_.report("storage failure: sweeper: dropping abandoned cans: " + dropped.error().message);
  } else if (*dropped > 0) {
    logf("removed {} can(s) left half written", *dropped);
  }
}

void SweepRunner::sweepExpired() {
  const int64_t t = now_();
  // Two jobs, each committed on its own, each skipped while another process sweeps: a failure of
  // either changes nothing else, and the next sweep tries again.
  auto expired = job_(SweepTurn::kIfFree, [&](const Exec& exec) -> std::expected<void, Error> {
    auto n = expireAll(exec, t);
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!expired) failed_.report("storage failure: sweeper: expiring: " + expired.error().message);
  auto purged = job_(SweepTurn::kIfFree, [&](const Exec& exec) -> std::expected<void, Error> {
    auto n = purgeAll(exec, t - kGraceSeconds);
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!purged) failed_.report("storage failure: sweeper: purging: " + purged.error().message);
  auto cleared = job_(SweepTurn::kIfFree, [&](const Exec& exec) {
    return clearCreators(exec, t - creatorRetention_.load(std::memory_order_relaxed));
  });
  if (!cleared) {
    failed_.report("storage failure: sweeper: clearing creators: " + cleared.error().message);
  }
}

std::expected<Store::SweepCounts, Error> SweepRunner::sweepNow(bool allDeleted) {
  const int64_t t = now_();
  Store::SweepCounts n;
  auto done = job_(SweepTurn::kWait, [&](const Exec& exec) -> std::expected<void, Error> {
    auto expired = expireAll(exec, t);
    if (!expired) return std::unexpected(expired.error());
    auto removed =
        purgeAll(exec, allDeleted ? std::numeric_limits<int64_t>::max() : t - kGraceSeconds);
    if (!removed) return std::unexpected(removed.error());
    n = {*expired, *removed};
    return clearCreators(exec, t - creatorRetention_.load(std::memory_order_relaxed));
  });
  if (!done) return std::unexpected(done.error());
  return n;
}

std::expected<int64_t, Error> SweepRunner::releaseCustomSlugs() {
  const int64_t t = now_();
  int64_t released = 0;
  // One statement: concurrent runs on several processes free each slug once.
  auto done = job_(SweepTurn::kNone, [&](const Exec& exec) -> std::expected<void, Error> {
    auto n = run(exec, sql::kRelease, {t, t - kSlugLeaseSeconds});
    if (!n) return std::unexpected(n.error());
    released = *n;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (released > 0) logf("released {} custom slug(s)", released);
  return released;
}

}  // namespace vorlane
