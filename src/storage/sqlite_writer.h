// The SQLite engine's writer: the one thread that owns the write connection and commits the jobs
// queued at a moment as one group.
//
// A request queues its statements as a job and waits; the writer takes every job queued at that
// moment (at most kMaxGroup), runs them inside one transaction, each in its own savepoint (a
// failing job rolls back alone and fails only its own request), adds the views counted so far
// and commits once. The commit does not wait for the disk: the group goes to a sync thread, which
// syncs the write-ahead log for every group committed before it began and only then answers
// their jobs, while the writer already runs the next group. Nothing is answered before its commit
// is on disk. When the group's transaction cannot begin, each job commits on its own, its
// savepoint serving as its transaction.
//
// Synchronisation: the queue and the views' deadline under writeMu_ (held by the writer only to
// take a group); the groups awaiting their sync under syncMu_; each job's answer under the job's
// own mutex. The write connection is used by the writer thread alone once start() has run. The
// figures of writerHealth are relaxed atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "storage/public_total.h"
#include "storage/row_cache.h"
#include "storage/sqlite.h"
#include "storage/store.h"
#include "storage/store_parts.h"
#include "storage/view_counter.h"

namespace vorlane {

class SqliteWriter {
 public:
  // Jobs one group holds at most: a longer queue waits for the next group.
  static constexpr size_t kMaxGroup = 512;

  // What the writer works with beside the connection; each must outlive the writer.
  struct Parts {
    // The views counted in memory, written with the group that follows their deadline (viewsDue)
    // and settled into `rows` (null: no rows kept) once their commit has landed.
    ViewCounter* views = nullptr;
    RowCache* rows = nullptr;
    // The listing's generation, moved around each group that may change it.
    PublicTotal* total = nullptr;
    // Told of each group and asked, for a group whose only change to the listing is pastes
    // added, what kept listings become with them.
    WriteObservers* observers = nullptr;
    // Called on the writer thread after each group's commit, before its sync: the engine's
    // checkpoints. May be empty.
    std::function<void()> afterGroup;
  };

  // `conn` is the write connection, which must outlive the writer; `clock` measures each group.
  SqliteWriter(db::Connection& conn, const Clock& clock, Parts parts)
      : conn_(conn), clock_(&clock), parts_(std::move(parts)) {}
  // Stops the threads (stop) and closes the log's descriptors.
  ~SqliteWriter();
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;

  // Opens the write-ahead log at `logPath` for syncing it apart from the writer and lets commits
  // skip their own sync (without the log, in another journal mode, commits stay synchronous),
  // then starts the writer thread. Once only.
  void start(const std::string& logPath) EXCLUDES(writeMu_, syncMu_);
  // Lets the writer commit every job queued, then ends it and the sync threads once every
  // committed group is answered; idempotent. No job may be queued afterwards.
  void stop() EXCLUDES(writeMu_, syncMu_);

  // Runs the job `f` on the writer thread inside its own savepoint and returns once the
  // transaction that holds it has committed and is on disk. `f` returns std::expected<T, Error>:
  // a value keeps its changes and comes back once committed; an error rolls the job back to its
  // savepoint and comes back as it is. Failures of the transaction around the job (its savepoint,
  // the engine rolling everything back, the commit, the log's sync) come back as the database's
  // error instead. `f` must not block on anything but the database and must leave the
  // connection's transactions as it found them. `effect`: whether the job may change the public
  // listing. `savepoint` false: the job's every change comes from one statement that lands whole
  // or not at all, so it needs no savepoint of its own. `listed`: a kAddsOne job's paste as the
  // listing shows it, completed by `f` (its id and rowid), for the listing observer; the
  // caller's, which waits for the job.
  template <typename F>
  auto write(F&& f, bool savepoint, ListingEffect effect, const ListedPaste* listed = nullptr)
      -> decltype(f(std::declval<db::Connection&>()));

  // The first view counted since the writer last took them: their group runs within
  // Store::kViewsDelay even when no job comes.
  void viewsDue() EXCLUDES(writeMu_);

  // Replaces the sync of the write-ahead log that each group waits for before it is answered
  // (fdatasync of the log; 0 on success, else an errno value); for tests. Call before any write.
  void setLogSync(std::function<int()> sync) { logSync_ = std::move(sync); }
  void setClock(const Clock& clock) { clock_ = &clock; }
  // The writer thread's state: two atomics and the queue's length under its mutex; `busy` is
  // measured on the clock.
  WriterHealth health() EXCLUDES(writeMu_);

 private:
  // Shared by the waiting request and the writer, so that the writer may still signal it after
  // the request has seen `done` and gone. Each job has its own wake-up: one broadcast for a whole
  // group would also wake the requests queued for the next group, only to put them back to
  // sleep after a fight for the queue's mutex.
  struct Job {
    std::function<std::expected<void, Error>(db::Connection&)> run;
    bool savepoint = true;  // runs inside a savepoint of its own
    ListingEffect effect = ListingEffect::kMayChange;
    const ListedPaste* listed = nullptr;  // see write
    std::optional<Error> err;             // written by the writer before `done`
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  };
  using Group = std::vector<std::shared_ptr<Job>>;

  // The type-erased core of `write`: queues `job` and hands back its error once answered.
  std::expected<void, Error> runJob(std::function<std::expected<void, Error>(db::Connection&)> job,
                                    bool savepoint, ListingEffect effect, const ListedPaste* listed)
      EXCLUDES(writeMu_);
  void writerLoop() EXCLUDES(writeMu_, syncMu_);
  // Runs the jobs of `group` and commits them (with the views, when `views`).
  void runGroup(Group& group, bool views);
  // Inside the group's transaction: takes the views counted so far and adds them to their rows;
  // whether any were taken.
  bool applyViews();
  // Before the commit of `group`, whose jobs have run and whose listed change is not yet
  // announced: what the listing observer makes of the pastes its kAddsOne jobs add, when those
  // are its only change to the listing; null otherwise. `observer`: set to the observer asked,
  // which the caller keeps until the landing is done with.
  std::unique_ptr<ListingObserver::Landing> listingLanding(
      const Group& group, std::shared_ptr<ListingObserver>& observer);
  // Hands `group`, committed, to the sync threads, or answers it when commits sync themselves.
  void committed(Group& group) EXCLUDES(syncMu_);
  // Syncs the log through `fd` for the groups committed and answers them.
  void syncLoop(int fd) EXCLUDES(syncMu_);
  void openLogSync(const std::string& logPath);
  static void answer(Group& group);

  db::Connection& conn_;
  const Clock* clock_;
  const Parts parts_;

  Mutex writeMu_;
  std::condition_variable writeCv_;
  std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(writeMu_);
  bool stopping_ GUARDED_BY(writeMu_) = false;
  // The first view counted after the writer took them sets the deadline of their group.
  std::optional<std::chrono::steady_clock::time_point> viewsDueAt_ GUARDED_BY(writeMu_);
  std::thread writerThread_;

  // The write-ahead log, opened read-only once for each sync thread; -1: commits sync.
  std::array<int, 2> logFds_{-1, -1};
  std::function<int()> logSync_;  // fdatasync of a thread's descriptor unless a test replaced it
  std::vector<std::thread> syncThreads_;
  Mutex syncMu_;
  std::condition_variable syncCv_;
  // The groups awaiting their sync, by number in commit order; how many were committed, and how
  // many of those a sync that began after them covers.
  std::deque<std::pair<uint64_t, Group>> synced_ GUARDED_BY(syncMu_);
  uint64_t committedGroups_ GUARDED_BY(syncMu_) = 0;
  uint64_t coveredGroups_ GUARDED_BY(syncMu_) = 0;
  bool syncStopping_ GUARDED_BY(syncMu_) = false;
  ThrottledLog syncFailed_{std::chrono::minutes(1)};

  // Written by the writer thread only (relaxed: each is a figure on its own, read without order).
  std::atomic<bool> running_{false};
  // The clock's monotonic reading, in nanoseconds, when the current group began; 0 idle.
  std::atomic<int64_t> groupStartedAt_{0};
};

template <typename F>
auto SqliteWriter::write(F&& f, bool savepoint, ListingEffect effect, const ListedPaste* listed)
    -> decltype(f(std::declval<db::Connection&>())) {
  using R = decltype(f(std::declval<db::Connection&>()));
  using T = typename R::value_type;
  if constexpr (std::is_void_v<T>) {
    return runJob(std::forward<F>(f), savepoint, effect, listed);
  } else {
    // The value travels out of the job beside the writer's answer; it is set only when the job
    // succeeded, and read only when the whole write did.
    std::optional<T> value;
    auto done = runJob(
        [&](db::Connection& c) -> std::expected<void, Error> {
          R r = f(c);
          if (!r) return std::unexpected(std::move(r.error()));
          value.emplace(std::move(*r));
          return {};
        },
        savepoint, effect, listed);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*value);
  }
}

}  // namespace vorlane
