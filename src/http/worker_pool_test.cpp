#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vorlane::http {
namespace {

using namespace std::chrono_literals;

// Every wait below gives up after this long, so a broken pool fails the test instead of hanging.
constexpr auto kBound = 10s;

// A one-shot signal between threads.
class Gate {
 public:
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once opened; false when `kBound` passed first.
  bool wait() {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!open_) {
      if (lock.waitUntil(cv_, until) == std::cv_status::timeout) break;
    }
    return open_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// Polls `cond` until it holds; false when `kBound` passed first.
template <typename Cond>
bool eventually(Cond cond) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records the threads that tasks ran on.
class ThreadSet {
 public:
  void addCurrent() {
    MutexLock lock(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  size_t size() {
    MutexLock lock(mu_);
    return ids_.size();
  }

 private:
  Mutex mu_;
  std::set<std::thread::id> ids_ GUARDED_BY(mu_);
};

TEST(WorkerPool, ManyTasksFromSeveralThreadsRunExactlyOnce) {
  constexpr int kPosters = 4, kEach = 2500, kTotal = kPosters * kEach;
  WorkerPool pool(2, 16);
  std::vector<std::atomic<int>> runs(kTotal);
  std::atomic<int> done{0};
  Gate allDone;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        pool.post([&, k = p * kEach + i] {
          runs[k].fetch_add(1);
          if (done.fetch_add(1) + 1 == kTotal) allDone.open();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(allDone.wait()) << done.load() << " of " << kTotal;
  int wrong = 0;
  for (const auto& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(pool.threads(), 16u);
}

TEST(WorkerPool, GrowsWhileEveryThreadIsBusyUpToTheMaximumThenShrinksToTheMinimum) {
  constexpr int kTasks = 6, kMax = 4;
  WorkerPool pool(1, kMax, 20ms);
  Gate release;
  ThreadSet ran;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&] {
      ran.addCurrent();
      started.fetch_add(1);
      release.wait();
      finished.fetch_add(1);
    });
  }
  // Each blocked task got a thread of its own until the maximum; the rest wait in the queue.
  ASSERT_TRUE(eventually([&] { return started.load() == kMax; }));
  EXPECT_EQ(pool.threads(), size_t(kMax));
  EXPECT_EQ(ran.size(), size_t(kMax));
  release.open();
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  // Idle past the timeout, the threads beyond the minimum end.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 1; })) << pool.threads();
}

TEST(WorkerPool, IdleThreadsAreReusedTheMostRecentlyIdleFirst) {
  WorkerPool pool(0, 8);
  {
    Gate release;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
      pool.post([&] {
        started.fetch_add(1);
        release.wait();
      });
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    release.open();
    ASSERT_TRUE(eventually([&] { return pool.idleThreads() == 3; }));
  }
  // One task at a time, each posted once every thread is idle again: no thread starts, and the
  // same hot thread takes them all.
  ThreadSet ran;
  for (int i = 0; i < 20; ++i) {
    Gate done;
    pool.post([&] {
      ran.addCurrent();
      done.open();
    });
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(eventually([&] { return pool.idleThreads() == 3; }));
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(WorkerPool, DestructionRunsTheQueuedTasksAndJoins) {
  std::atomic<int> ran{0};
  auto captured = std::make_shared<int>(0);
  Gate blocked, release;
  auto pool = std::make_unique<WorkerPool>(0, 1);
  pool->post([&] {
    blocked.open();
    release.wait();
  });
  ASSERT_TRUE(blocked.wait());
  // The one thread is busy: these queue behind it.
  for (int i = 0; i < 100; ++i) pool->post([&ran, captured] { ran.fetch_add(1); });
  std::thread opener([&] {
    std::this_thread::sleep_for(10ms);  // lets the destructor start waiting first
    release.open();
  });
  pool.reset();
  opener.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(captured.use_count(), 1);  // every task and its captures are gone
}

TEST(WorkerPool, TryPostRefusesOnlyWhenEveryThreadIsBusyAndTheQueueIsFull) {
  Gate release;
  std::atomic<int> ran{0}, started{0};
  {
    WorkerPool pool(0, 2, 30s, 3);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.tryPost([&] {
        started.fetch_add(1);
        release.wait();
        ran.fetch_add(1);
      }));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    // Both threads busy: three wait, the fourth is refused, and post still queues beyond.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.tryPost([&] { ran.fetch_add(1); })) << i;
    EXPECT_FALSE(pool.tryPost([&] { ran.fetch_add(100); }));
    pool.post([&] { ran.fetch_add(1); });
    release.open();
    ASSERT_TRUE(eventually([&] { return ran.load() == 6; }));
    // Room again once the queue drained.
    EXPECT_TRUE(pool.tryPost([&] { ran.fetch_add(1); }));
  }
  EXPECT_EQ(ran.load(), 7);
}

}  // namespace
}  // namespace vorlane::http
