// PostgresStore: the Store on a PostgreSQL server, which several Vorlane processes may share.
//
// Chosen by OpenStore for a postgres:// or postgresql:// URL. Each operation takes a connection
// from a bounded pool, runs its statements (prepared once per connection, every value bound)
// and gives the connection back; the server orders concurrent writes itself, so there is no
// writer thread. Writes hold at most writeShare of the pool at once, so reads always find a
// connection of their own; a can upload takes one connection per step of it. A write is answered
// only once its transaction has committed, with synchronous_commit on, so an answered write
// survives a crash of the server as on SQLite. View counts are the one exception, as on SQLite:
// they are coalesced in memory (view_counter.h) and a thread of this engine adds them to the rows
// within kViewsDelay.
//
// What several processes share goes through the database: the settings table (the unlock
// cookie's key), and an advisory lock that lets one sweep run at a time across all of them.
// The public total and listings are cached per process for at most one second.
//
// Thread-safety: every public method may be called from any number of threads at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "storage/postgres.h"
#include "storage/public_total.h"
#include "storage/store.h"
#include "storage/store_parts.h"
#include "storage/sweep.h"
#include "storage/view_counter.h"

namespace vorlane {

class PostgresStore final : public Store {
 public:
  // Connections the pool keeps at most when the caller names no number.
  static constexpr size_t kDefaultConnections = 16;
  // How long an operation waits for a free connection before it fails as unavailable, as long
  // as SQLite's busy timeout.
  static constexpr std::chrono::milliseconds kAcquireWait{5000};
  // Connections that writes (can steps, the sweeper and view counts included) may hold at once
  // out of `connections`: all but a quarter (at least one), which stays for reads, so that slow
  // or many writes never make a read wait for a connection; with one connection, both share it.
  static constexpr size_t writeShare(size_t connections) {
    const size_t reserved = std::max<size_t>(1, connections / 4);
    return connections > reserved ? connections - reserved : 1;
  }

  // Connects to `url`, migrates the schema (serialised with other processes starting at the same
  // time by an advisory lock) and keeps at most `connections` connections (0: the default).
  // Failure: the server's or libpq's error, prefixed with the URL without its password.
  static std::expected<std::unique_ptr<PostgresStore>, Error> open(const std::string& url,
                                                                   const Clock& clock,
                                                                   size_t connections = 0);
  // Stops the sweeper and writes the views counted, as close() does.
  ~PostgresStore() override;

  // The Store's operations (store.h).
  std::expected<Paste, Error> CreatePaste(Paste p, PreparedPaste checked) override;
  std::expected<bool, Error> SlugTaken(std::string_view slug) override;
  std::expected<std::optional<PasteRow>, Error> GetPaste(std::string_view idOrSlug) override {
    return findPaste(idOrSlug, true);
  }
  std::expected<std::optional<PasteRow>, Error> GetPasteHead(std::string_view idOrSlug) override {
    return findPaste(idOrSlug, false);
  }
  void IncrementViews(std::string_view id) override { views_.count(id); }
  std::expected<std::optional<std::string>, Error> readContent(const PasteRow& head) override;
  std::expected<void, Error> SoftDelete(std::string_view id) override;
  std::expected<bool, Error> burn(std::string_view id) override;
  std::expected<void, Error> HardDelete(std::string_view id) override;
  std::expected<PublicPage, Error> ListPublic(int64_t limit, int64_t offset) override;
  // Each step in a transaction of its own on a connection taken for it and given back after.
  std::expected<std::string, Error> CreateCan(const NewCan& can,
                                              std::span<const CanItem> items) override;
  // Only stale ones, even at start: another process may be writing a pending can.
  std::expected<int64_t, Error> dropAbandonedCans(bool atStart) override;
  std::expected<std::optional<CanRow>, Error> GetCan(std::string_view id) override;
  std::expected<std::optional<GoneReason>, Error> goneReason(std::string_view idOrSlug,
                                                             bool can) override;
  std::expected<std::vector<PasteRow>, Error> ListCanItems(std::string_view canID) override;
  std::expected<void, Error> softDeleteCan(std::string_view id) override;
  std::expected<void, Error> hardDeleteCan(std::string_view id) override;
  void StartSweeper(std::chrono::milliseconds every) override { sweep_.start(every); }
  void SweepExpired() override { sweep_.sweepExpired(); }
  std::expected<SweepCounts, Error> sweepNow(bool allDeleted) override {
    return sweep_.sweepNow(allDeleted);
  }
  std::expected<int64_t, Error> ReleaseCustomSlugs() override {
    return sweep_.releaseCustomSlugs();
  }
  // Rows keep their creator's network hash this long; the sweeps clear it after.
  void setCreatorRetention(std::chrono::seconds s) { sweep_.setCreatorRetention(s.count()); }
  std::expected<std::vector<OperatorPaste>, Error> operatorList(int64_t limit) override;
  std::expected<std::optional<OperatorPaste>, Error> operatorFindPaste(std::string_view idOrSlug,
                                                                       bool withContent) override;
  std::expected<std::optional<OperatorCan>, Error> operatorFindCan(std::string_view id) override;
  std::expected<std::optional<int64_t>, Error> operatorRemoveCan(std::string_view id) override;
  std::expected<std::string, Error> sharedSetting(std::string_view name,
                                                  std::string_view fresh) override;
  std::expected<std::optional<std::string>, Error> readSharedSetting(
      std::string_view name) override;
  std::expected<void, Error> replaceSharedSetting(std::string_view name, std::string_view keptAs,
                                                  std::string_view fresh) override;
  // API keys (store.h); the writes are single statements.
  std::expected<bool, Error> addApiKey(const ApiKeyRow& key) override;
  std::expected<std::vector<ApiKeyRow>, Error> listApiKeys() override;
  std::expected<std::optional<ApiKeyRow>, Error> findApiKey(std::string_view digest) override;
  std::expected<bool, Error> revokeApiKey(std::string_view name, int64_t at) override;
  std::expected<void, Error> markApiKeyUsed(std::string_view name, int64_t at) override;
  std::expected<bool, Error> chargeApiKeyBytes(std::string_view name, int64_t day, int64_t bytes,
                                               int64_t quota) override;
  void setClock(const Clock& clock) override { clock_ = &clock; }
  void setIdSource(std::function<std::string(size_t)> gen) override { genId_ = std::move(gen); }
  const std::string& path() const override { return path_; }
  bool isFile() const override { return false; }
  std::expected<void, Error> ping() override;
  std::expected<int64_t, Error> databaseBytes() override;
  // Running while the thread that writes views runs; never busy, nothing queued.
  WriterHealth writerHealth() override;
  uint64_t listedGeneration() const override { return total_.generation(); }
  uint64_t viewsCounted() const override { return views_.counted(); }
  void setWriterObserver(WriterObserver* o) override { observers_.setWriter(o); }
  // Never told: writes here commit concurrently.
  void setListingObserver(std::shared_ptr<ListingObserver> o) override {
    observers_.setListing(std::move(o));
  }
  std::expected<void, Error> close() override;

  // What a connection is taken for: writes may hold only writeShare of the pool.
  enum class Use { kRead, kWrite };
  // Runs `f(pg::Connection&)` on a connection of the pool; for migrate-db and tests. `f` must
  // leave no transaction open.
  template <typename F>
  auto withConnection(F&& f) -> decltype(f(std::declval<pg::Connection&>())) {
    return withConnection(Use::kRead, std::forward<F>(f));
  }
  template <typename F>
  auto withConnection(Use use, F&& f) -> decltype(f(std::declval<pg::Connection&>()));

 private:
  PostgresStore(std::string url, size_t connections);
  int64_t now() const { return clock_->unixSeconds(); }
  // Inserts the paste's row, drawing a fresh id on each collision (see InsertPaste).
  std::expected<void, Error> insertPaste(PasteRow& row, const PreparedPaste& checked);
  // GetPaste, or GetPasteHead without `withContent`.
  std::expected<std::optional<PasteRow>, Error> findPaste(std::string_view idOrSlug,
                                                          bool withContent);
  // Called by the view counter for the first view counted since flushViews last took them.
  void viewsDue() EXCLUDES(viewsMu_);
  // The turn is the sweep's advisory lock, held to the end of the job's transaction: with
  // kIfFree a sweep is skipped (nothing logged) while another process or thread sweeps; kWait
  // waits for it to end. A kNone job runs without a transaction of its own.
  std::expected<void, Error> sweepJob(
      SweepTurn turn, const std::function<std::expected<void, Error>(const SweepExec&)>& f);

  std::expected<void, Error> migrate();

 public:
  // The schema version of the database on `c`: the stored one, or for a database that stores
  // none the one its columns show (0: no tables of this service), which sets `judgedByColumns`.
  static std::expected<int, Error> storedVersion(pg::Connection& c,
                                                 bool* judgedByColumns = nullptr);

 private:
  // A write: runs `f` on a pooled connection and, when it succeeds, counts the write committed
  // (`effect`: whether it may have changed the public listing).
  template <typename F>
  auto write(ListingEffect effect, F&& f) -> decltype(f(std::declval<pg::Connection&>()));
  template <typename F>
  auto write(F&& f) -> decltype(f(std::declval<pg::Connection&>())) {
    return write(ListingEffect::kMayChange, std::forward<F>(f));
  }
  // A connection for `use`, waiting at most kAcquireWait for one (and for a write, for a place
  // in the write share); release gives it back, with the same `use`.
  std::expected<std::unique_ptr<pg::Connection>, Error> acquire(Use use) EXCLUDES(poolMu_);
  void release(std::unique_ptr<pg::Connection> c, Use use) EXCLUDES(poolMu_);
  // Whether a connection for `use` may be taken now: one idle or room to open one, and for a
  // write a place in the write share.
  bool connectionFree(Use use) const REQUIRES(poolMu_) {
    return (use == Use::kRead || writers_ < maxWriters_) &&
           (!idle_.empty() || open_ < maxConnections_);
  }
  // CreateCan's steps after the can row.
  std::expected<void, Error> writeCanItems(const std::string& id, const NewCan& can,
                                           std::span<const CanItem> items);
  // Writes the views taken, in one transaction.
  void flushViews();
  void viewsLoop() EXCLUDES(viewsMu_);
  void stopViews() EXCLUDES(viewsMu_);

  std::string url_;
  std::string path_;  // the URL without its password
  const Clock* clock_ = &systemClock();
  IdSource genId_ = defaultIdSource();
  // Views counted and not yet in the database; the first after flushViews took them makes it
  // due.
  ViewCounter views_{[this] { viewsDue(); }};
  PublicTotal total_;
  ListedSizes sizes_;
  WriteObservers observers_;
  SweepRunner sweep_{[this] { return now(); },
                     [this](SweepTurn turn, const auto& f) { return sweepJob(turn, f); },
                     [this](bool atStart) { return dropAbandonedCans(atStart); }};

  const size_t maxConnections_;
  Mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<pg::Connection>> idle_ GUARDED_BY(poolMu_);
  size_t open_ GUARDED_BY(poolMu_) = 0;  // connections out of the pool or idle in it
  const size_t maxWriters_;
  size_t writers_ GUARDED_BY(poolMu_) = 0;  // connections out of the pool for writes

  std::thread viewsThread_;
  Mutex viewsMu_;
  std::condition_variable viewsCv_;
  std::optional<std::chrono::steady_clock::time_point> viewsDueAt_ GUARDED_BY(viewsMu_);
  bool viewsStopping_ GUARDED_BY(viewsMu_) = false;
  std::atomic<bool> viewsRunning_{false};
};

template <typename F>
auto PostgresStore::withConnection(Use use, F&& f) -> decltype(f(std::declval<pg::Connection&>())) {
  using R = decltype(f(std::declval<pg::Connection&>()));
  auto c = acquire(use);
  if (!c) return R(std::unexpected(c.error()));
  R r = f(**c);
  if ((*c)->inTransaction()) (void)(*c)->exec("ROLLBACK");
  release(std::move(*c), use);
  return r;
}

template <typename F>
auto PostgresStore::write(ListingEffect effect, F&& f)
    -> decltype(f(std::declval<pg::Connection&>())) {
  const auto started = clock_->monotonic();
  auto r = withConnection(Use::kWrite, std::forward<F>(f));
  if (r) {
    if (effect != ListingEffect::kNone) total_.changed();
    observers_.groupDone(1, clock_->monotonic() - started);
  }
  return r;
}

}  // namespace vorlane
