// SqliteStore: the Store on one SQLite file, the default engine and the fastest on one machine.
//
// Reads run on pooled read-only connections and never wait for writes. Writes go through one
// writer thread that owns the write connection (SqliteWriter, sqlite_writer.h): requests queue
// their statements as jobs, the writer runs every job waiting at that moment inside one
// transaction, each job inside its own savepoint, and commits once; the sync of the write-ahead
// log that each group waits for before it is answered overlaps the next group's work. Checkpoints
// run on a thread of their own, so the writer never waits for the database file's sync.
//
// Thread-safety: every public method may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "storage/public_total.h"
#include "storage/row_cache.h"
#include "storage/sqlite.h"
#include "storage/sqlite_writer.h"
#include "storage/store.h"
#include "storage/store_parts.h"
#include "storage/sweep.h"
#include "storage/view_counter.h"

namespace vorlane {

class SqliteStore final : public Store {
 public:
  // Opens (creating when missing) the database at `path` and migrates its schema; every timestamp
  // is read from `clock`, which must outlive the store. Fails with the database's error when the
  // file cannot be opened or the schema cannot be created, its text prefixed with `path` and
  // followed by what the file system says is wrong ("directory not writable"), if anything.
  static std::expected<std::unique_ptr<SqliteStore>, Error> open(
      const std::string& path, const Clock& clock = systemClock());
  // Stops the sweeper and lets the writer finish its queue (as close() does), without a checkpoint.
  ~SqliteStore() override;

  // The Store's operations (store.h); the writer thread runs every write.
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
  // In writer jobs of one step each; only SQL runs inside them.
  std::expected<std::string, Error> CreateCan(const NewCan& can,
                                              std::span<const CanItem> items) override;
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
  // One process owns the file: nothing is shared, `fresh` comes back, none is stored and none
  // can be replaced (kInvalid).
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
  void setClock(const Clock& clock) override {
    clock_ = &clock;
    if (writer_) writer_->setClock(clock);
  }
  void setIdSource(std::function<std::string(size_t)> gen) override { genId_ = std::move(gen); }
  const std::string& path() const override { return path_; }
  bool isFile() const override { return true; }

  // Runs `f` on a read-only connection of the pool. `f` must not keep the connection.
  template <typename F>
  auto read(F&& f) -> decltype(f(std::declval<db::Connection&>()));

  // Runs the job `f` on the writer thread inside its own savepoint and returns once the
  // transaction that holds it has committed (SqliteWriter::write). `effect`: whether the job may
  // change the public listing (ListingEffect).
  template <typename F>
  auto write(ListingEffect effect, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
    return writer_->write(std::forward<F>(f), true, effect);
  }
  template <typename F>
  auto write(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
    return write(ListingEffect::kMayChange, std::forward<F>(f));
  }
  // `write` for a job whose every change comes from one statement that lands whole or not at all
  // (retrying a statement the engine refused counts: a refused statement changes nothing). Such
  // a job runs without a savepoint of its own, which the engine's statement atomicity makes
  // needless, and so costs the writer two statements less.
  template <typename F>
  auto writeStatement(ListingEffect effect, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
    return writer_->write(std::forward<F>(f), false, effect);
  }
  template <typename F>
  auto writeStatement(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
    return writeStatement(ListingEffect::kMayChange, std::forward<F>(f));
  }

  // Replaces the sync of the write-ahead log that each group waits for before it is answered
  // (fdatasync of the log; 0 on success, else an errno value); for tests. Call before any write.
  void setLogSync(std::function<int()> sync) { writer_->setLogSync(std::move(sync)); }
  // Replaces the log's bound (kRestartFrames); for tests. Call before any write.
  void setLogBound(int frames) { restartFrames_ = frames; }

  // ---- Health and figures (cheap; never queue a write) ----

  // One trivial read on a pooled read connection (the first row of pastes, if any), for health
  // checks: success when the engine answers, else its error. Waits at most the busy timeout.
  std::expected<void, Error> ping() override;
  std::expected<int64_t, Error> databaseBytes() override;
  // The writer thread's state (SqliteWriter::health); `busy` is measured on the store's clock.
  WriterHealth writerHealth() override { return writer_->health(); }
  uint64_t listedGeneration() const override { return total_.generation(); }
  uint64_t viewsCounted() const override { return views_.counted(); }
  void setWriterObserver(WriterObserver* o) override { observers_.setWriter(o); }
  void setListingObserver(std::shared_ptr<ListingObserver> o) override {
    observers_.setListing(std::move(o));
  }

  // The orderly end of the store: stops the sweeper, lets the writer commit every job queued,
  // closes the read connections, copies the write-ahead log into the database file and empties
  // it (a TRUNCATE checkpoint), then closes the write connection, so the file alone holds every
  // committed row. The caller must guarantee that no other method runs or starts; the store may
  // only be destroyed afterwards. Failure: the checkpoint's error, or a database error when
  // another connection kept the log from being emptied; the connection is closed either way.
  std::expected<void, Error> close() override;

 private:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}
  int64_t now() const { return clock_->unixSeconds(); }
  // Inserts the paste's row, drawing a fresh id on each collision (see InsertPaste).
  std::expected<void, Error> insertPaste(PasteRow& row, const PreparedPaste& checked);
  // GetPaste, or GetPasteHead without `withContent`.
  std::expected<std::optional<PasteRow>, Error> findPaste(std::string_view idOrSlug,
                                                          bool withContent);
  // findPaste's read of the database.
  std::expected<std::optional<PasteRow>, Error> readPaste(std::string_view idOrSlug,
                                                          bool withContent);
  // Called by the view counter for the first view counted since the writer last took them: the
  // writer takes them within kViewsDelay.
  void viewsDue() {
    if (writer_) writer_->viewsDue();
  }
  // One job of the writer: one process writes the file, so every turn is this one's.
  std::expected<void, Error> sweepJob(
      SweepTurn turn, const std::function<std::expected<void, Error>(const SweepExec&)>& f);
  // What a read that keeps a row must find unchanged: the views' and the listing's sequence
  // locks, each even when no commit of theirs is landing. Taken before the read; the row is kept
  // only when rowsSteady says neither moved.
  struct RowsSeen {
    uint64_t views = 0;
    uint64_t changes = 0;
  };
  RowsSeen rowsSeen() const { return {views_.seq(), total_.generation()}; }
  bool rowsSteady(const RowsSeen& seen) const {
    return !(seen.views & 1) && !(seen.changes & 1) && views_.seq() == seen.views &&
           total_.generation() == seen.changes;
  }
  // Reads the columns that pastes queries share, in table order (id, custom_slug, [content],
  // content_type ... view_count) from the current row of `st`.
  static PasteRow readPasteColumns(const db::Stmt& st, bool withContent);
  std::expected<void, Error> migrate();
  // Brings the schema on `c` to schema::kVersion in one transaction, refusing a newer one.
  static std::expected<void, Error> migrateSchema(db::Connection& c);

 public:
  // The schema version of the file on `c`: the stored one, or for a file that stores none the
  // one its columns show (0: no tables of this service), which sets `judgedByColumns`.
  static std::expected<int, Error> storedVersion(db::Connection& c,
                                                 bool* judgedByColumns = nullptr);

 private:
  // Inside a write job: the can row, under a fresh id stored into `id`.
  std::expected<void, Error> insertCan(db::Connection& c, const NewCan& can, std::string& id);
  // Inside a write job: one item of can `canID`, created at `created`, under a fresh id, with
  // `content` or, without it, a zeroed content of the item's size to be written later. Success:
  // the row's rowid.
  std::expected<int64_t, Error> insertCanItem(db::Connection& c, std::string_view canID,
                                              const CanItem& item,
                                              std::optional<std::string_view> content,
                                              int64_t created);
  // softDeleteCan, or with `remove` hardDeleteCan: hides the can, then clears (or removes) its
  // items in steps.
  std::expected<void, Error> deleteCan(std::string_view id, bool remove);
  // CreateCan's steps after the can row: every item, then the step that makes the can visible.
  std::expected<void, Error> writeCanItems(const std::string& id, const NewCan& can,
                                           std::span<const CanItem> items);
  // Checkpoints leave the commit: once 1000 frames since the last one are in the log, the writer
  // wakes a checkpoint thread with a connection of its own, which copies them into the database
  // file while the writer goes on (a PASSIVE checkpoint never blocks a writer); without that
  // connection the writer checkpoints between groups. Measured under 64 creating connections: a
  // checkpoint on the writer stopped it for 6 ms (the sync of the database file) about fifteen
  // times a second, and every create queued behind it waited as long. The log restarts from its
  // beginning only at a group that begins with every frame copied, which a checkpoint beside a
  // busy writer never achieves, so once it holds kRestartFrames the writer copies the rest itself
  // and so bounds it (128 MiB of 4 KiB pages). That pass stops the writer while the engine syncs
  // the database file with every page copied since the last one (about 23 ms at 16,000 frames),
  // so the bound trades the log's size against how often creates wait for it. Under 64 creating
  // connections, alternated A/B beside other work: 16,000 frames gave 25,829-31,480 creates/s
  // with p99 6.1-12.6 ms; 32,000 gave 29,539-32,254/s with p99 4.0-4.2 ms; 48,000 gave
  // 32,135-33,576/s with p99 3.6-3.9 ms; 4,000 and 8,000 were worse than 16,000.
  void takeOverCheckpoints();
  void checkpointIfDue() EXCLUDES(checkpointMu_);
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kRestartFrames = 32000;
  int restartFrames_ = kRestartFrames;
  void checkpointLoop() EXCLUDES(checkpointMu_);
  // Ends the sweeper, then the writer once its queue is empty and every committed group is
  // answered, then the checkpoint thread; idempotent.
  void stopThreads() EXCLUDES(checkpointMu_);
  std::unique_ptr<db::Connection> acquireReader() EXCLUDES(readMu_);
  void releaseReader(std::unique_ptr<db::Connection> c) EXCLUDES(readMu_);

  std::string path_;
  const Clock* clock_ = &systemClock();
  IdSource genId_ = defaultIdSource();
  // Rows read by id, for GetPaste; the views that land are added to the rows kept.
  RowCache rows_;
  // Views counted and not yet in the database; the first after the writer took them makes it
  // due.
  ViewCounter views_{[this] { viewsDue(); }};
  // The public total and the generation of listed changes (see listedGeneration); its counter
  // of other changes is the one kept rows watch.
  PublicTotal total_;
  ListedSizes sizes_;
  WriteObservers observers_;
  SweepRunner sweep_{[this] { return now(); },
                     [this](SweepTurn turn, const auto& f) { return sweepJob(turn, f); },
                     [this](bool atStart) { return dropAbandonedCans(atStart); }};

  // The write connection: migrate's, then the writer thread's only (its checkpoints included).
  std::unique_ptr<db::Connection> writeConn_;
  // Made once the schema is migrated; destroyed before the parts it uses.
  std::unique_ptr<SqliteWriter> writer_;

  Mutex readMu_;
  std::vector<std::unique_ptr<db::Connection>> idleReaders_ GUARDED_BY(readMu_);

  ThrottledLog checkpointFailed_{std::chrono::minutes(1)};

  // Frames in the log after the last commit (the engine's log hook); read by the writer only.
  int logFrames_ = 0;
  // The checkpoint thread and its connection; null when it could not be opened.
  std::unique_ptr<db::Connection> checkpointer_;
  std::thread checkpointThread_;
  Mutex checkpointMu_;
  std::condition_variable checkpointCv_;
  bool checkpointDue_ GUARDED_BY(checkpointMu_) = false;
  bool checkpointStopping_ GUARDED_BY(checkpointMu_) = false;
  // Frames of the log the last checkpoint had copied, for the writer's threshold.
  std::atomic<int> checkpointedFrames_{0};
};

template <typename F>
auto SqliteStore::read(F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  using R = decltype(f(std::declval<db::Connection&>()));
  auto conn = acquireReader();
  if (!conn) {
    // A reader could not be opened; the failure is reported like any statement's.
    auto c = db::Connection::open(path_, db::Connection::Mode::kReadOnly);
    if (!c) return R(std::unexpected(c.error()));
    conn = std::move(*c);
  }
  R result = f(*conn);
  releaseReader(std::move(conn));
  return result;
}

}  // namespace vorlane
