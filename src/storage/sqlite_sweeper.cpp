// The expiry sweeper of the SQLite engine.
#include <limits>

#include "base/log.h"
#include "storage/sqlite_store.h"
#include "storage/statements.h"

namespace vorlane {
namespace {

// Marks everything expired at `t` deleted; the number of pastes and can items marked.
std::expected<int64_t, Error> expireAll(db::Connection& c, int64_t t) {
  int64_t n = 0;
  for (const char* stmt : {sql::kExpireCans, sql::kExpireCanItems, sql::kExpire}) {
    auto st = c.prepare(stmt);
    if (!st) return std::unexpected(st.error());
    st->bind(1, t);
    if (stmt != sql::kExpireCanItems) st->bind(2, t);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    if (stmt != sql::kExpireCans) n += c.changes();
  }
  return n;
}

// Removes the rows deleted before `before`; the number of pastes and can items removed.
std::expected<int64_t, Error> purgeAll(db::Connection& c, int64_t before) {
  int64_t n = 0;
  for (const char* stmt : {sql::kPurge, sql::kPurgeCans}) {
    auto st = c.prepare(stmt);
    if (!st) return std::unexpected(st.error());
    st->bind(1, before);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    if (stmt == sql::kPurge) n = c.changes();
  }
  return n;
}

}  // namespace

void SqliteStore::SweepExpired() {
  const int64_t t = now();
  // Two jobs, each committed on its own; a failure of either changes nothing else, and the next
  // sweep tries again.
  auto expired = write([&](db::Connection& c) -> std::expected<void, Error> {
    auto n = expireAll(c, t);
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!expired) reportSweepFailed("storage failure: sweeper: expiring: " + expired.error().message);
  auto purged = write([&](db::Connection& c) -> std::expected<void, Error> {
    auto n = purgeAll(c, t - kGraceSeconds);
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!purged) reportSweepFailed("storage failure: sweeper: purging: " + purged.error().message);
}

std::expected<SqliteStore::SweepCounts, Error> SqliteStore::SweepNow(bool allDeleted) {
  const int64_t t = now();
  return write([&](db::Connection& c) -> std::expected<SweepCounts, Error> {
    SweepCounts n;
    auto expired = expireAll(c, t);
    if (!expired) return std::unexpected(expired.error());
    n.expired = *expired;
    auto removed =
        purgeAll(c, allDeleted ? std::numeric_limits<int64_t>::max() : t - kGraceSeconds);
    if (!removed) return std::unexpected(removed.error());
    n.removed = *removed;
    return n;
  });
}

std::expected<int64_t, Error> SqliteStore::ReleaseCustomSlugs() {
  const int64_t t = now();
  auto released = write([&](db::Connection& c) -> std::expected<int64_t, Error> {
    auto st = c.prepare(sql::kRelease);
    if (!st) return std::unexpected(st.error());
    st->bind(1, t).bind(2, t - kSlugLeaseSeconds);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return c.changes();
  });
  if (!released) return released;
  if (*released > 0) logf("released {} custom slug(s)", *released);
  return released;
}

}  // namespace vorlane
