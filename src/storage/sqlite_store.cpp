#include "storage/sqlite_store.h"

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

// The schema version the file holds, and whether a table has a column (for files that hold none).
constexpr const char* kUserVersion = "PRAGMA user_version";
constexpr const char* kHasColumn = "SELECT 1 FROM pragma_table_info(?) WHERE name = ?";

constexpr size_t kMaxIdleReaders = 64;

// The migration's transaction, taken for writing at once.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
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

std::expected<std::unique_ptr<SqliteStore>, Error> SqliteStore::open(const std::string& path,
                                                                     const Clock& clock) {
  // SQLite's global memory statistics take one global mutex on every allocation; without them
  // point reads on many threads scale several times better. Only possible before the library
  // initialises, hence once, before the first connection.
  static const bool kConfigured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)kConfigured;
  std::unique_ptr<SqliteStore> s(new SqliteStore(path));
  s->clock_ = &clock;
  auto conn = db::Connection::open(path, db::Connection::Mode::kReadWrite);
  if (!conn) return std::unexpected(openError(path, conn.error()));
  s->writeConn_ = std::move(*conn);
  if (auto r = s->migrate(); !r) return std::unexpected(openError(path, r.error()));
  s->takeOverCheckpoints();
  SqliteWriter::Parts parts;
  parts.views = &s->views_;
  parts.rows = &s->rows_;
  parts.total = &s->total_;
  parts.observers = &s->observers_;
  parts.afterGroup = [p = s.get()] { p->checkpointIfDue(); };
  s->writer_ = std::make_unique<SqliteWriter>(*s->writeConn_, *s->clock_, std::move(parts));
  s->writer_->start(path + "-wal");
  return s;
}

std::expected<void, Error> SqliteStore::migrate() {
  // WAL lets readers proceed while the writer commits; it is a property of the file and
  // persists. FULL synchronisation makes every commit durable before it is answered, until the
  // log's own sync thread takes that over (startLogSync).
  if (auto r = writeConn_->exec("PRAGMA journal_mode=WAL"); !r) return r;
  if (auto r = writeConn_->exec("PRAGMA synchronous=FULL"); !r) return r;
  // The writer's page cache holds 16 MiB rather than the engine's 2 MiB: every create puts a
  // random id into the id index, whose leaves outgrow 2 MiB by a large table and were then read
  // back from the file at each insert. Creates on a million seeded pastes, alternated A/B beside
  // other work: 22,395 and 23,646/s against 24,340 and 25,616/s with 64 MiB; 25,331 and 28,451/s
  // against 28,975 and 29,935/s with 16 MiB; no difference on a small table.
  if (auto r = writeConn_->exec("PRAGMA cache_size=-16384"); !r) return r;
  return migrateSchema(*writeConn_);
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
      writeConn_->raw(),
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
    (void)writeConn_->exec("PRAGMA wal_checkpoint(PASSIVE)");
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
      if (sqlite3_wal_checkpoint_v2(writeConn_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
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

SqliteStore::~SqliteStore() { stopThreads(); }

void SqliteStore::stopThreads() {
  // The sweeper first: a sweep in progress still needs the writer.
  sweep_.stop();
  if (writer_) writer_->stop();
  {
    MutexLock lock(checkpointMu_);
    checkpointStopping_ = true;
  }
  checkpointCv_.notify_all();
  if (checkpointThread_.joinable()) checkpointThread_.join();
  checkpointer_.reset();  // a connection left open would keep close() from emptying the log
}

std::expected<void, Error> SqliteStore::close() {
  stopThreads();
  {
    MutexLock lock(readMu_);
    idleReaders_.clear();
  }
  if (!writeConn_) return {};
  // Columns: busy (1 when a reader kept the checkpoint from finishing), frames in the log,
  // frames copied back.
  static constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE)";
  std::expected<void, Error> out;
  {
    // Scoped: the statement belongs to the connection and must end before it.
    auto st = writeConn_->prepare(kCheckpoint);
    if (!st) {
      out = std::unexpected(st.error());
    } else if (int rc = st->step(); rc != SQLITE_ROW) {
      out = std::unexpected(writeConn_->error(rc));
    } else if (st->int64(0) != 0) {
      out = std::unexpected(Error::database("checkpoint incomplete: the log is still in use"));
    }
  }
  writeConn_.reset();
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

std::expected<void, Error> SqliteStore::ping() {
  return read([](db::Connection& c) -> std::expected<void, Error> {
    auto st = c.prepare("SELECT 1 FROM pastes LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (int rc = st->step(); rc != SQLITE_ROW && rc != SQLITE_DONE) {
      return std::unexpected(c.error(rc));
    }
    return {};
  });
}

std::expected<int64_t, Error> SqliteStore::databaseBytes() {
  return read([](db::Connection& c) -> std::expected<int64_t, Error> {
    auto st = c.prepare(
        "SELECT (p.page_count - f.freelist_count) * s.page_size "
        "FROM pragma_page_count() AS p, pragma_freelist_count() AS f, pragma_page_size() AS s");
    if (!st) return std::unexpected(st.error());
    if (int rc = st->step(); rc != SQLITE_ROW) return std::unexpected(c.error(rc));
    return st->int64(0);
  });
}

std::expected<std::string, Error> SqliteStore::sharedSetting(std::string_view,
                                                             std::string_view fresh) {
  return std::string(fresh);
}

std::expected<std::optional<std::string>, Error> SqliteStore::readSharedSetting(std::string_view) {
  return std::nullopt;
}

std::expected<void, Error> SqliteStore::replaceSharedSetting(std::string_view, std::string_view,
                                                             std::string_view) {
  return std::unexpected(Error::invalid("this engine keeps no settings shared by processes"));
}

}  // namespace vorlane
