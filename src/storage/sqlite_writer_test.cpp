// The writer on its own, on a table of its own: grouping, savepoints, and answers only once the
// log is synced, with the sync beside the next group's work.
#include "storage/sqlite_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInsert = "INSERT INTO t (id) VALUES (?)";
constexpr const char* kCount = "SELECT COUNT(*) FROM t";
constexpr const char* kHas = "SELECT COUNT(*) FROM t WHERE id = ?";

// A latch with a bounded wait: tests wait for a state, and fail rather than hang when it never
// comes.
class Gate {
 public:
  void open() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!open_) {
      if (lock.waitUntil(cv_, deadline) == std::cv_status::timeout) return open_;
    }
    return true;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

class Groups final : public WriterObserver {
 public:
  void groupDone(size_t jobs, std::chrono::nanoseconds) noexcept override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    sizes_.push_back(jobs);
  }
  std::vector<size_t> sizes() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return sizes_;
  }

 private:
  Mutex mu_;
  std::vector<size_t> sizes_ GUARDED_BY(mu_);
};

class SqliteWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorlane-writer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto c = db::Connection::open(path(), db::Connection::Mode::kReadWrite);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(conn_->exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
    auto r = db::Connection::open(path(), db::Connection::Mode::kReadOnly);
    ASSERT_TRUE(r) << r.error().message;
    reader_ = std::move(*r);
  }
  void TearDown() override {
    writer_.reset();
    reader_.reset();
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string path() const { return dir_ + "/w.db"; }
  // Starts the writer, its log synced by `sync` when given.
  void start(std::function<int()> sync = {}) {
    SqliteWriter::Parts parts;
    parts.views = &views_;
    parts.total = &total_;
    parts.observers = &observers_;
    observers_.setWriter(&groups_);
    writer_ = std::make_unique<SqliteWriter>(*conn_, clock_, std::move(parts));
    if (sync) writer_->setLogSync(std::move(sync));
    writer_->start(path() + "-wal");
  }
  // A job that inserts `id` and then fails when `fail` is set.
  std::expected<void, Error> insert(std::string id, bool fail = false, bool savepoint = true) {
    return writer_->write(
        [&](db::Connection& c) -> std::expected<void, Error> {
          auto st = c.prepare(kInsert);
          if (!st) return std::unexpected(st.error());
          st->bind(1, id);
          if (auto r = st->run(); !r) return r;
          if (fail) return std::unexpected(Error::invalid("job failed"));
          return {};
        },
        savepoint, ListingEffect::kNone);
  }
  // Rows committed, as another connection sees them.
  int64_t committed(const char* sql = kCount, std::string_view id = {}) {
    auto st = reader_->prepare(sql);
    if (!st) return -1;
    if (!id.empty()) st->bind(1, id);
    return st->step() == SQLITE_ROW ? st->int64(0) : -1;
  }
  // Runs a job that holds the writer until `release` opens, and waits until `queued` further
  // jobs wait behind it; those then make one group.
  std::thread holdWriter(Gate& entered, Gate& release) {
    return std::thread([&] {
      auto r = writer_->write(
          [&](db::Connection&) -> std::expected<void, Error> {
            entered.open();
            release.wait();
            return {};
          },
          true, ListingEffect::kNone);
      EXPECT_TRUE(r);
    });
  }
  bool awaitQueued(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (writer_->health().queued < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::string dir_;
  std::unique_ptr<db::Connection> conn_;
  std::unique_ptr<db::Connection> reader_;
  FakeClock clock_;
  ViewCounter views_{[this] { writer_->viewsDue(); }};
  PublicTotal total_;
  WriteObservers observers_;
  Groups groups_;
  std::unique_ptr<SqliteWriter> writer_;
};

// Jobs queued while a group runs make the next group together; in it, a failing job is rolled
// back to its savepoint alone (its own statement included), a failing single-statement job
// changes nothing, and each job gets its own answer.
TEST_F(SqliteWriterTest, QueuedJobsShareAGroupAndAFailingOneRollsBackAlone) {
  start();
  Gate entered, release;
  std::thread holder = holdWriter(entered, release);
  ASSERT_TRUE(entered.wait());

  struct Case {
    std::string id;
    bool fail;
    bool savepoint;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a", false, true, true},
      {"b", true, true, false},    // inserted, then failed: rolled back to its savepoint
      {"c", false, false, true},   // one statement, no savepoint
      {"a", false, false, false},  // the key is taken: the statement itself fails
      {"d", false, true, true},
  };
  std::vector<std::thread> jobs;
  std::vector<std::expected<void, Error>> answers(cases.size());
  // Queued one after the other, so that they run in this order.
  for (size_t i = 0; i < cases.size(); ++i) {
    jobs.emplace_back(
        [&, i] { answers[i] = insert(cases[i].id, cases[i].fail, cases[i].savepoint); });
    if (!awaitQueued(i + 1)) {
      ADD_FAILURE() << "job " << i << " never queued";
      break;
    }
  }
  release.open();
  for (auto& t : jobs) t.join();
  holder.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i].has_value(), cases[i].kept) << i;
  }
  EXPECT_EQ(answers[1].error().message, "job failed");
  EXPECT_EQ(committed(), 3);
  EXPECT_EQ(committed(kHas, "b"), 0);
  EXPECT_EQ(groups_.sizes(), (std::vector<size_t>{1, cases.size()}));
}

// A job is answered only once the sync that follows its commit returns, and the commit itself is
// visible before; a failed sync fails the jobs it covers.
TEST_F(SqliteWriterTest, AJobIsAnsweredOnlyAfterItsCommitIsSynced) {
  Gate syncing, release;
  std::atomic<int64_t> seenAtSync{-1};
  std::atomic<bool> answered{false};
  std::atomic<int> result{0};
  start([&] {
    seenAtSync = committed();
    syncing.open();
    release.wait();
    return result.load();
  });
  std::atomic<bool> answeredAtSync{true};
  std::thread job([&] {
    EXPECT_TRUE(insert("x"));
    answered = true;
  });
  ASSERT_TRUE(syncing.wait()) << "the log was never synced";
  answeredAtSync = answered.load();
  release.open();
  job.join();
  EXPECT_EQ(seenAtSync.load(), 1) << "synced before the commit";
  EXPECT_FALSE(answeredAtSync.load()) << "answered before the sync";

  result = EIO;
  auto failed = insert("y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::kUnavailable);
  EXPECT_NE(failed.error().message.find("not synced"), std::string::npos);
}

// While the sync of one group is under way the writer already runs and commits the next.
TEST_F(SqliteWriterTest, TheSyncOfOneGroupOverlapsTheNextGroup) {
  Gate firstSyncing, release;
  std::atomic<int> syncs{0};
  start([&] {
    if (syncs.fetch_add(1) == 0) {
      firstSyncing.open();
      release.wait();
    }
    return 0;
  });
  std::thread first([&] { EXPECT_TRUE(insert("first")); });
  ASSERT_TRUE(firstSyncing.wait()) << "the log was never synced";

  Gate secondRan;
  std::thread second([&] {
    auto r = writer_->write(
        [&](db::Connection& c) -> std::expected<void, Error> {
          auto st = c.prepare(kInsert);
          if (!st) return std::unexpected(st.error());
          st->bind(1, "second");
          auto done = st->run();
          secondRan.open();
          return done;
        },
        true, ListingEffect::kNone);
    EXPECT_TRUE(r);
  });
  EXPECT_TRUE(secondRan.wait()) << "the next group waited for the sync";
  // Its commit follows at once, still within the first sync.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (committed(kHas, "second") != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(committed(kHas, "second"), 1);
  release.open();
  second.join();
  first.join();
}

}  // namespace
}  // namespace vorlane
