#include "storage/sqlite_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/columns.h"
#include "storage/identifiers.h"
#include "storage/schema.h"

namespace vorlane {
namespace {

// A monotonic reading as nanoseconds on its clock, to be kept in an atomic.
int64_t monotonicNanos(Clock::Monotonic t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The schema version the file holds, and whether a table has a column (for files that hold none).
constexpr const char* kUserVersion = "PRAGMA user_version";
constexpr const char* kHasColumn = "SELECT 1 FROM pragma_table_info(?) WHERE name = ?";

constexpr size_t kMaxIdleReaders = 64;
constexpr size_t kMaxGroup = 512;

// The writer's transaction control, run from the statement cache: parsing them anew for every
// job cost the writer a good part of each small job.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kSavepoint = "SAVEPOINT job";
constexpr const char* kRollbackTo = "ROLLBACK TO job";
constexpr const char* kRelease = "RELEASE job";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// Why the file at `path` or its directory cannot serve as the database, as far as the file system
// tells: the engine's own text ("unable to open database file") does not say. Empty when nothing
// is wrong there. The directory must be writable even for an existing file, since the engine
// creates the -wal and -shm files beside it.
std::string fileSystemReason(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return errno == ENOENT ? "directory does not exist"
                           : fmt::format("directory: {}", std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return "not in a directory";
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::strerror(errno);
    return ::access(dir.c_str(), W_OK | X_OK) != 0 ? "directory not writable" : "";
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (::access(path.c_str(), R_OK) != 0) return "file not readable";
  if (::access(path.c_str(), W_OK) != 0) return "file not writable";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return "directory not writable";
  return "";
}

// A start-up failure as the operator reads it: the file, the engine's text, and the reason the
// file system gives, if any. The kind stays the engine's.
Error openError(const std::string& path, Error e) {
  const std::string reason = fileSystemReason(path);
  e.message = reason.empty() ? fmt::format("{}: {}", path, e.message)
                             : fmt::format("{}: {}: {}", path, e.message, reason);
  return e;
}

}  // namespace

std::expected<std::unique_ptr<SqliteStore>, Error> SqliteStore::Open(const std::string& path,
                                                                     const Clock& clock) {
  // SQLite's global memory statistics take one global mutex on every allocation; without them
  // point reads on many threads scale several times better. Only possible before the library
  // initialises, hence once, before the first connection.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  std::unique_ptr<SqliteStore> s(new SqliteStore(path));
  s->clock_ = &clock;
  auto conn = db::Connection::open(path, db::Connection::Mode::kReadWrite);
  if (!conn) return std::unexpected(openError(path, conn.error()));
  s->writer_ = std::move(*conn);
  if (auto r = s->migrate(); !r) return std::unexpected(openError(path, r.error()));
  s->takeOverCheckpoints();
  s->startLogSync();
  s->writerRunning_.store(true, std::memory_order_relaxed);
  s->writerThread_ = std::thread([p = s.get()] {
    p->writerLoop();
    p->writerRunning_.store(false, std::memory_order_relaxed);
  });
  return s;
}

std::expected<void, Error> SqliteStore::migrate() {
  // WAL lets readers proceed while the writer commits; it is a property of the file and
  // persists. FULL synchronisation makes every commit durable before it is answered, until the
  // log's own sync thread takes that over (startLogSync).
  if (auto r = writer_->exec("PRAGMA journal_mode=WAL"); !r) return r;
  if (auto r = writer_->exec("PRAGMA synchronous=FULL"); !r) return r;
  // The writer's page cache holds 16 MiB rather than the engine's 2 MiB: every create puts a
  // random id into the id index, whose leaves outgrow 2 MiB by a large table and were then read
  // back from the file at each insert. Creates on a million seeded pastes, alternated A/B beside
  // other work: 22,395 and 23,646/s against 24,340 and 25,616/s with 64 MiB; 25,331 and 28,451/s
  // against 28,975 and 29,935/s with 16 MiB; no difference on a small table.
  if (auto r = writer_->exec("PRAGMA cache_size=-16384"); !r) return r;
  return migrateSchema(*writer_);
}

std::expected<int, Error> SqliteStore::storedVersion(db::Connection& c, bool* judgedByColumns) {
  auto v = c.prepare(kUserVersion);
  if (!v) return std::unexpected(v.error());
  if (int rc = v->step(); rc != SQLITE_ROW) return std::unexpected(c.error(rc));
  const int64_t stored = v->int64(0);
  v->reset();
  if (stored != 0) return static_cast<int>(stored);
  if (judgedByColumns != nullptr) *judgedByColumns = true;
  std::optional<Error> failed;
  const int judged = schema::versionFromColumns([&](std::string_view table, std::string_view col) {
    auto st = c.prepare(kHasColumn);
    if (!st) {
      failed = st.error();
      return false;
    }
    st->bind(1, table).bind(2, col);
    const int rc = st->step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) failed = c.error(rc);
    st->reset();
    return rc == SQLITE_ROW;
  });
  if (failed) return std::unexpected(*failed);
  return judged;
}

std::expected<void, Error> SqliteStore::migrateSchema(db::Connection& c) {
  // One transaction, taken for writing before the version is read: two processes starting on one
  // file run the steps once, and a failed step leaves the file as it was.
  if (auto r = c.exec(kBegin); !r) return r;
  bool skipped = false;
  auto steps = [&]() -> std::expected<void, Error> {
    bool unversioned = false;
    auto from = storedVersion(c, &unversioned);
    if (!from) return std::unexpected(from.error());
    if (*from > schema::kVersion) {
      return std::unexpected(Error::invalid(schema::tooNewMessage(*from)));
    }
    if (*from == schema::kVersion && !unversioned) return {};
    // A new database gets the current layout at once; the migrations lead an old one to it.
    if (*from == 0) {
      if (auto r = c.exec(columns::createTables(columns::Engine::kSqlite).c_str()); !r) return r;
    }
    for (const schema::Migration& m : schema::migrations()) {
      if (*from == 0 || m.version <= *from) continue;
      if (auto r = c.exec(m.sqlite); !r) {
        Error e = r.error();
        e.message = fmt::format("schema migration to version {}: {}", m.version, e.message);
        return std::unexpected(std::move(e));
      }
    }
    auto stored = c.exec(fmt::format("PRAGMA user_version = {}", schema::kVersion).c_str());
    // A file of the current layout that this binary may not write (read-only) is served as it
    // is, as before versions were stored; its version is stored once it can be.
    if (!stored && *from == schema::kVersion) skipped = true;
    return stored;
  }();
  if (skipped) {
    (void)c.exec(kRollback);
    return {};
  }
  if (!steps) {
    (void)c.exec(kRollback);
    return steps;
  }
  return c.exec(kCommit);
}

void SqliteStore::takeOverCheckpoints() {
  // The hook replaces the engine's own checkpoint after a commit, which would otherwise run
  // inside COMMIT, and with it inside the window in which readers of view counts wait.
  sqlite3_wal_hook(
      writer_->raw(),
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<SqliteStore*>(self)->logFrames_ = frames;
        return SQLITE_OK;
      },
      this);
  auto conn = db::Connection::open(path_, db::Connection::Mode::kReadWrite);
  if (!conn) return;  // the writer checkpoints itself
  // A connection opens the log only with its first read; a checkpoint on one that has not read
  // yet does nothing.
  if (!(*conn)->exec("SELECT 1 FROM pastes LIMIT 1")) return;
  checkpointer_ = std::move(*conn);
  checkpointThread_ = std::thread([this] { checkpointLoop(); });
}

void SqliteStore::checkpointIfDue() {
  // The engine's default threshold, counted from what the last checkpoint copied; a log shorter
  // than that has started again from its beginning.
  int copied = checkpointedFrames_.load(std::memory_order_acquire);
  if (logFrames_ < copied) copied = 0;
  const bool due = logFrames_ - copied >= kCheckpointFrames;
  if (!checkpointer_) {
    if (!due) return;
    // PASSIVE: readers are never waited for; what they still use is copied by a later one.
    logFrames_ = 0;
    (void)writer_->exec("PRAGMA wal_checkpoint(PASSIVE)");
    return;
  }
  {
    MutexLock lock(checkpointMu_);
    if (logFrames_ >= restartFrames_) {
      // The log starts again from its beginning only at a group that began after every frame
      // was copied, and under a steady load the checkpoint thread never finishes between two
      // groups. So the writer copies the rest itself, once the log has grown this long: a pass
      // over what the last one left, between groups, after which the next group restarts it. A
      // pass under way is waited for first (the two would exclude each other), so the log never
      // grows past this bound by more than one group.
      while (checkpointDue_) lock.wait(checkpointCv_);
      int frames = 0;
      int rest = 0;
      if (sqlite3_wal_checkpoint_v2(writer_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                    &rest) == SQLITE_OK) {
        checkpointedFrames_.store(std::max(rest, 0), std::memory_order_release);
      }
      return;
    }
    if (checkpointDue_ || !due) return;  // a pass runs: the writer asks again after it
    checkpointDue_ = true;
  }
  checkpointCv_.notify_all();
}

void SqliteStore::checkpointLoop() {
  while (true) {
    {
      MutexLock lock(checkpointMu_);
      while (!checkpointStopping_ && !checkpointDue_) lock.wait(checkpointCv_);
      if (checkpointStopping_) return;
    }
    // The engine syncs the log before it copies a frame, so the database file never holds a page
    // whose frames could still be lost.
    int frames = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(checkpointer_->raw(), nullptr,
                                             SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      checkpointFailed_.report(
          fmt::format("storage failure: checkpoint: {}", sqlite3_errmsg(checkpointer_->raw())));
    }
    checkpointedFrames_.store(std::max(copied, 0), std::memory_order_release);
    // Cleared only now, so the writer asks again only once this pass is done.
    {
      MutexLock lock(checkpointMu_);
      checkpointDue_ = false;
    }
    checkpointCv_.notify_all();  // a writer may wait for this pass to end
  }
}

void SqliteStore::startLogSync() {
  {
    // Scoped: the statement must be reset before the connection runs another.
    auto mode = writer_->prepare("PRAGMA journal_mode");
    if (!mode || mode->step() != SQLITE_ROW || mode->textView(0) != "wal") return;
  }
  const std::string log = path_ + "-wal";
  for (int& fd : logFds_) {
    // One descriptor each: a failed write-back is reported to every descriptor open before it,
    // so a sync that overlaps a failed one cannot report success for what the failure lost.
    fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
  }
  // The log is a file of its own while the write connection is open (the engine removes it only
  // with the last connection), and a sync through any descriptor of it flushes it. With NORMAL the
  // engine still syncs the log before every checkpoint, so the database file never gets a page
  // whose log frames might be lost.
  if (logFds_.back() < 0 || !writer_->exec("PRAGMA synchronous=NORMAL")) {
    for (int& fd : logFds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    return;
  }
  for (int fd : logFds_) syncThreads_.emplace_back([this, fd] { syncLoop(fd); });
}

SqliteStore::~SqliteStore() {
  stopThreads();
  for (int fd : logFds_) {
    if (fd >= 0) ::close(fd);
  }
}

void SqliteStore::stopThreads() {
  // The sweeper first: a sweep in progress still needs the writer.
  sweep_.stop();
  {
    MutexLock lock(writeMu_);
    stopping_ = true;
  }
  writeCv_.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
  {
    MutexLock lock(checkpointMu_);
    checkpointStopping_ = true;
  }
  checkpointCv_.notify_all();
  if (checkpointThread_.joinable()) checkpointThread_.join();
  checkpointer_.reset();  // a connection left open would keep Close from emptying the log
  {
    MutexLock lock(syncMu_);
    syncStopping_ = true;
  }
  syncCv_.notify_all();
  for (std::thread& t : syncThreads_) t.join();
  syncThreads_.clear();
}

std::expected<void, Error> SqliteStore::Close() {
  stopThreads();
  {
    MutexLock lock(readMu_);
    idleReaders_.clear();
  }
  if (!writer_) return {};
  // Columns: busy (1 when a reader kept the checkpoint from finishing), frames in the log,
  // frames copied back.
  static constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE)";
  std::expected<void, Error> out;
  {
    // Scoped: the statement belongs to the connection and must end before it.
    auto st = writer_->prepare(kCheckpoint);
    if (!st) {
      out = std::unexpected(st.error());
    } else if (int rc = st->step(); rc != SQLITE_ROW) {
      out = std::unexpected(writer_->error(rc));
    } else if (st->int64(0) != 0) {
      out = std::unexpected(Error::database("checkpoint incomplete: the log is still in use"));
    }
  }
  writer_.reset();
  return out;
}

std::unique_ptr<db::Connection> SqliteStore::acquireReader() {
  {
    MutexLock lock(readMu_);
    if (!idleReaders_.empty()) {
      auto c = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return c;
    }
  }
  auto c = db::Connection::open(path_, db::Connection::Mode::kReadOnly);
  if (!c) return nullptr;
  // A reader's page cache holds 512 KiB rather than the engine's 2 MiB. Reading the columns that
  // follow a large paste's content walks its overflow pages through the cache, so concurrent
  // reads of one large paste each filled theirs: 100 views of a 10 MB page held about 126 MB of
  // cache in 63 readers. Point reads need little: the tree's upper pages stay in 512 KiB, the file
  // itself in the system's cache, and a write through the WAL resets a reader's cache anyway.
  (void)(*c)->exec("PRAGMA cache_size=-512");
  return std::move(*c);
}

void SqliteStore::releaseReader(std::unique_ptr<db::Connection> c) {
  if (c->inTransaction()) (void)c->exec("ROLLBACK");
  MutexLock lock(readMu_);
  if (idleReaders_.size() < kMaxIdleReaders) idleReaders_.push_back(std::move(c));
}

std::expected<void, Error> SqliteStore::runJob(
    std::function<std::expected<void, Error>(db::Connection&)> f, bool savepoint,
    ListingEffect effect, const ListedPaste* listed) {
  auto job = std::make_shared<Job>();
  job->run = std::move(f);
  job->savepoint = savepoint;
  job->effect = effect;
  job->listed = effect == ListingEffect::kAddsOne ? listed : nullptr;
  {
    MutexLock lock(writeMu_);
    queue_.push_back(job);
  }
  writeCv_.notify_one();
  MutexLock lock(job->mu);
  while (!job->done) lock.wait(job->cv);
  if (job->err) return std::unexpected(*job->err);
  return {};
}

std::expected<void, Error> SqliteStore::Ping() {
  return read([](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare("SELECT 1 FROM pastes LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (int rc = st->step(); rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return std::unexpected(c.error(rc));
    }
    return {};
  });
}

WriterHealth SqliteStore::writerHealth() {
  WriterHealth h;
  h.running = writerRunning_.load(std::memory_order_relaxed);
  if (int64_t started = groupStartedAt_.load(std::memory_order_relaxed); started != 0) {
    h.busy = std::max(std::chrono::nanoseconds(0),
                      std::chrono::nanoseconds(monotonicNanos(clock_->monotonic()) - started));
  }
  MutexLock lock(writeMu_);
  h.queued = queue_.size();
  return h;
}

void SqliteStore::writerLoop() {
  db::Connection& c = *writer_;
  std::vector<std::shared_ptr<Job>> group;
  while (true) {
    bool views = false;
    {
      MutexLock lock(writeMu_);
      while (!stopping_ && queue_.empty()) {
        if (!viewsDueAt_) {
          lock.wait(writeCv_);
        } else if (lock.waitUntil(writeCv_, *viewsDueAt_) == std::cv_status::timeout) {
          break;
        }
      }
      // Views ride with any group; a stop writes those still counted.
      views = viewsDueAt_.has_value();
      viewsDueAt_.reset();
      if (queue_.empty() && !views) return;
      while (!queue_.empty() && group.size() < kMaxGroup) {
        group.push_back(queue_.front());
        queue_.pop_front();
      }
    }

    const auto groupStart = clock_->monotonic();
    groupStartedAt_.store(monotonicNanos(groupStart), std::memory_order_relaxed);

    // Jobs run inside one transaction; `pending` are those whose changes still wait for COMMIT.
    std::vector<Job*> pending;
    auto failPending = [&](const Error& e) {
      for (Job* j : pending) j->err = e;
      pending.clear();
    };
    // Whether the group may change the listing: its commit is then announced before it can be
    // seen (listedChangeBegins), and so are the jobs that commit on their own without one.
    const bool listed = std::any_of(group.begin(), group.end(), [](const auto& j) {
      return j->effect != ListingEffect::kNone;
    });
    bool announced = false;
    auto announce = [&] {
      if (!listed || announced) return;
      total_.changeBegins();
      announced = true;
    };
    auto begin = c.execCached(kBegin);
    if (!begin) announce();
    if (!begin) {
      // No group transaction: each job commits on its own, its savepoint serving as its
      // transaction so that a job of several statements still lands whole or not at all.
      for (auto& j : group) {
        if (auto sp = c.execCached(kSavepoint); !sp) {
          j->err = sp.error();
          continue;
        }
        auto ran = j->run(c);
        if (!ran) j->err = std::move(ran.error());
        if (!c.inTransaction()) continue;
        if (!ran) (void)c.execCached(kRollbackTo);
        if (auto rel = c.execCached(kRelease); !rel) {
          (void)c.execCached(kRollback);
          j->err = rel.error();
        }
      }
    } else {
      for (auto& j : group) {
        if (j->savepoint) (void)c.execCached(kSavepoint);
        auto ran = j->run(c);
        if (!ran) j->err = std::move(ran.error());
        if (!c.inTransaction()) {
          // The engine rolled the whole transaction back (disk full, I/O error): everything
          // run so far in this group is lost and is reported as failed. A job that failed
          // keeps its own error, the cause of the rollback; the others share its kind, since
          // they failed for the same reason and not their own. Without a failed job the engine
          // gave up on its own.
          const Error rolledBack{ran ? Error::Kind::kUnavailable : j->err->kind,
                                 "database transaction rolled back"};
          failPending(rolledBack);
          if (ran) j->err = rolledBack;
          // Without a transaction again, the jobs that follow commit as they run.
          if (!c.execCached(kBegin)) announce();
          continue;
        }
        if (j->savepoint) {
          if (!ran) (void)c.execCached(kRollbackTo);
          (void)c.execCached(kRelease);
        }
        // A failed job waits for the commit too: should the commit fail, its error is the
        // commit's, as for every job of the group.
        pending.push_back(j.get());
      }
      // The views counted so far, in the same transaction. While its commit lands, readers that
      // add views in memory wait (their sequence odd), so none counts them twice or misses them.
      const bool viewsTaken = views && c.inTransaction() && applyViews(c);
      if (viewsTaken) views_.landing();
      bool committed = false;
      // What the kept listings become with this group's pastes is made before its commit, so
      // that listings meet the announced generation for no longer than the commit takes.
      std::shared_ptr<ListingObserver> observer;  // kept alive for the landing
      std::unique_ptr<ListingObserver::Landing> landing;
      if (listed && !announced && c.inTransaction()) landing = listingLanding(group, observer);
      announce();
      if (c.inTransaction()) {
        auto commit = c.execCached(kCommit);
        if (!commit) {
          (void)c.execCached(kRollback);
          failPending(commit.error());
        } else {
          committed = true;
        }
      }
      if (committed && landing) landing->landed();
      if (viewsTaken) {
        views_.settle(committed, &rows_);
        views_.landed();
      }
    }
    // Without a transaction to carry them the views are lost, as a failed commit loses them.
    if (views && !begin) views_.drop(begin.error().message);

    groupStartedAt_.store(0, std::memory_order_relaxed);
    if (announced) {
      uint64_t added = 0;
      bool other = false;
      for (const auto& j : group) {
        if (j->effect == ListingEffect::kAddsOne && !j->err) ++added;
        if (j->effect == ListingEffect::kMayChange) other = true;
      }
      total_.changeEnds(added, other);
    }
    observers_.groupDone(group.size(), clock_->monotonic() - groupStart);
    checkpointIfDue();
    if (group.empty()) continue;
    if (syncThreads_.empty()) {
      answer(group);
      group.clear();
      continue;
    }
    {
      MutexLock lock(syncMu_);
      synced_.emplace_back(++committedGroups_, std::move(group));
    }
    syncCv_.notify_one();
    group = {};
  }
}

std::unique_ptr<ListingObserver::Landing> SqliteStore::listingLanding(
    const std::vector<std::shared_ptr<Job>>& group, std::shared_ptr<ListingObserver>& observer) {
  std::vector<ListedPaste> added;
  for (const auto& j : group) {
    if (j->effect == ListingEffect::kMayChange) return nullptr;
    if (j->effect != ListingEffect::kAddsOne || j->err) continue;
    if (!j->listed) return nullptr;
    added.push_back(*j->listed);
  }
  if (added.empty()) return nullptr;
  observer = observers_.listing();
  if (!observer) return nullptr;
  // Not announced yet: the generation is the one the listing has now, and the announcement and
  // its end move it on by two.
  const uint64_t before = total_.generation();
  return observer->pastesListing(added, before, before + 2);
}

void SqliteStore::answer(std::vector<std::shared_ptr<Job>>& group) {
  for (auto& j : group) {
    {
      MutexLock lock(j->mu);
      j->done = true;
    }
    j->cv.notify_one();
  }
}

void SqliteStore::syncLoop(int fd) {
  std::vector<std::vector<std::shared_ptr<Job>>> batch;
  while (true) {
    uint64_t mark = 0;
    {
      MutexLock lock(syncMu_);
      // Groups committed since the last sync began, which no sync under way covers.
      while (!syncStopping_ && committedGroups_ <= coveredGroups_) lock.wait(syncCv_);
      if (committedGroups_ == coveredGroups_) return;  // stopping, everything covered
      mark = coveredGroups_ = committedGroups_;
    }
    // Every group up to the mark committed before this sync began, so it covers them all, and
    // those before them too: whichever sync ends first answers them. Two run at once, so a group
    // committed while one is under way waits for its own rather than for the end of that one:
    // under 64 creating connections, 13-15% more creates a second than with one (three or four
    // gained nothing more).
    const int err = logSync_ ? logSync_() : (::fdatasync(fd) == 0 ? 0 : errno);
    {
      MutexLock lock(syncMu_);
      while (!synced_.empty() && synced_.front().first <= mark) {
        batch.push_back(std::move(synced_.front().second));
        synced_.pop_front();
      }
    }
    if (err != 0) {
      // Their commits are visible but not known to be on disk: not a success to report.
      const Error failed =
          Error::unavailable(fmt::format("write-ahead log not synced: {}", std::strerror(err)));
      syncFailed_.report("storage failure: " + failed.message);
      for (auto& g : batch) {
        for (auto& j : g) {
          if (!j->err) j->err = failed;
        }
      }
    }
    for (auto& g : batch) answer(g);
    batch.clear();
  }
}

}  // namespace vorlane

namespace vorlane {

std::expected<std::string, Error> SqliteStore::SharedSetting(std::string_view,
                                                             std::string_view fresh) {
  return std::string(fresh);
}

std::expected<std::optional<std::string>, Error> SqliteStore::ReadSharedSetting(std::string_view) {
  return std::nullopt;
}

std::expected<void, Error> SqliteStore::ReplaceSharedSetting(std::string_view, std::string_view,
                                                             std::string_view) {
  return std::unexpected(Error::invalid("this engine keeps no settings shared by processes"));
}

}  // namespace vorlane
