#include "storage/sqlite_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/statements.h"

namespace vorlane {
namespace {

// A monotonic reading as nanoseconds on its clock, to be kept in an atomic.
int64_t monotonicNanos(Clock::Monotonic t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The writer's transaction control, run from the statement cache: parsing them anew for every
// job cost the writer a good part of each small job.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kSavepoint = "SAVEPOINT job";
constexpr const char* kRollbackTo = "ROLLBACK TO job";
constexpr const char* kRelease = "RELEASE job";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

}  // namespace

SqliteWriter::~SqliteWriter() {
  stop();
  for (int fd : logFds_) {
    if (fd >= 0) ::close(fd);
  }
}

void SqliteWriter::start(const std::string& logPath) {
  openLogSync(logPath);
  running_.store(true, std::memory_order_relaxed);
  writerThread_ = std::thread([this] {
    writerLoop();
    running_.store(false, std::memory_order_relaxed);
  });
}

void SqliteWriter::openLogSync(const std::string& logPath) {
  {
    // Scoped: the statement must be reset before the connection runs another.
    auto mode = conn_.prepare("PRAGMA journal_mode");
    if (!mode || mode->step() != SQLITE_ROW || mode->textView(0) != "wal") return;
  }
  for (int& fd : logFds_) {
    // One descriptor each: a failed write-back is reported to every descriptor open before it,
    // so a sync that overlaps a failed one cannot report success for what the failure lost.
    fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
  }
  // The log is a file of its own while the write connection is open (the engine removes it only
  // with the last connection), and a sync through any descriptor of it flushes it. With NORMAL the
  // engine still syncs the log before every checkpoint, so the database file never gets a page
  // whose log frames might be lost.
  if (logFds_.back() < 0 || !conn_.exec("PRAGMA synchronous=NORMAL")) {
    for (int& fd : logFds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    return;
  }
  for (int fd : logFds_) syncThreads_.emplace_back([this, fd] { syncLoop(fd); });
}

void SqliteWriter::stop() {
  {
    MutexLock lock(writeMu_);
    stopping_ = true;
  }
  writeCv_.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
  {
    MutexLock lock(syncMu_);
    syncStopping_ = true;
  }
  syncCv_.notify_all();
  for (std::thread& t : syncThreads_) t.join();
  syncThreads_.clear();
}

std::expected<void, Error> SqliteWriter::runJob(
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

void SqliteWriter::viewsDue() {
  {
    MutexLock lock(writeMu_);
    if (!viewsDueAt_) viewsDueAt_ = std::chrono::steady_clock::now() + Store::kViewsDelay;
  }
  writeCv_.notify_one();
}

WriterHealth SqliteWriter::health() {
  WriterHealth h;
  h.running = running_.load(std::memory_order_relaxed);
  if (int64_t started = groupStartedAt_.load(std::memory_order_relaxed); started != 0) {
    h.busy = std::max(std::chrono::nanoseconds(0),
                      std::chrono::nanoseconds(monotonicNanos(clock_->monotonic()) - started));
  }
  MutexLock lock(writeMu_);
  h.queued = queue_.size();
  return h;
}

void SqliteWriter::writerLoop() {
  Group group;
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
    runGroup(group, views);
    if (group.empty()) continue;
    committed(group);
    group = {};
  }
}

void SqliteWriter::runGroup(Group& group, bool views) {
  db::Connection& c = conn_;
  const auto groupStart = clock_->monotonic();
  groupStartedAt_.store(monotonicNanos(groupStart), std::memory_order_relaxed);

  // Jobs run inside one transaction; `pending` are those whose changes still wait for COMMIT.
  std::vector<Job*> pending;
  auto failPending = [&](const Error& e) {
    for (Job* j : pending) j->err = e;
    pending.clear();
  };
  // Whether the group may change the listing: its commit is then announced before it can be
  // seen (changeBegins), and so are the jobs that commit on their own without one.
  const bool listed = parts_.total != nullptr &&
                      std::any_of(group.begin(), group.end(),
                                  [](const auto& j) { return j->effect != ListingEffect::kNone; });
  bool announced = false;
  auto announce = [&] {
    if (!listed || announced) return;
    parts_.total->changeBegins();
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
    const bool viewsTaken = views && c.inTransaction() && applyViews();
    if (viewsTaken) parts_.views->landing();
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
      parts_.views->settle(committed, parts_.rows);
      parts_.views->landed();
    }
  }
  // Without a transaction to carry them the views are lost, as a failed commit loses them.
  if (views && !begin && parts_.views != nullptr) parts_.views->drop(begin.error().message);

  groupStartedAt_.store(0, std::memory_order_relaxed);
  if (announced) {
    uint64_t added = 0;
    bool other = false;
    for (const auto& j : group) {
      if (j->effect == ListingEffect::kAddsOne && !j->err) ++added;
      if (j->effect == ListingEffect::kMayChange) other = true;
    }
    parts_.total->changeEnds(added, other);
  }
  if (parts_.observers != nullptr) {
    parts_.observers->groupDone(group.size(), clock_->monotonic() - groupStart);
  }
  if (parts_.afterGroup) parts_.afterGroup();
}

bool SqliteWriter::applyViews() {
  if (parts_.views == nullptr) return false;
  ViewCounter& views = *parts_.views;
  const auto taken = views.take();
  for (const auto& [id, n] : taken) {
    auto st = conn_.prepare(sql::kAddViews);
    if (!st) {
      views.reportFailed("storage failure: views not counted: " + st.error().message);
      break;
    }
    st->bind(1, n).bind(2, id);
    if (auto done = st->run(); !done) {
      views.reportFailed("storage failure: views not counted: " + done.error().message);
    }
    if (!conn_.inTransaction()) break;  // rolled back: settle counts them again
  }
  return !taken.empty();
}

std::unique_ptr<ListingObserver::Landing> SqliteWriter::listingLanding(
    const Group& group, std::shared_ptr<ListingObserver>& observer) {
  if (parts_.observers == nullptr) return nullptr;
  std::vector<ListedPaste> added;
  for (const auto& j : group) {
    if (j->effect == ListingEffect::kMayChange) return nullptr;
    if (j->effect != ListingEffect::kAddsOne || j->err) continue;
    if (!j->listed) return nullptr;
    added.push_back(*j->listed);
  }
  if (added.empty()) return nullptr;
  observer = parts_.observers->listing();
  if (!observer) return nullptr;
  // Not announced yet: the generation is the one the listing has now, and the announcement and
  // its end move it on by two.
  const uint64_t before = parts_.total->generation();
  return observer->pastesListing(added, before, before + 2);
}

void SqliteWriter::committed(Group& group) {
  if (syncThreads_.empty()) {
    answer(group);
    return;
  }
  {
    MutexLock lock(syncMu_);
    synced_.emplace_back(++committedGroups_, std::move(group));
  }
  syncCv_.notify_one();
}

void SqliteWriter::answer(Group& group) {
  for (auto& j : group) {
    {
      MutexLock lock(j->mu);
      j->done = true;
    }
    j->cv.notify_one();
  }
}

void SqliteWriter::syncLoop(int fd) {
  std::vector<Group> batch;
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
