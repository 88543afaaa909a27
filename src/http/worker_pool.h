// An elastic pool of handler threads. A task never waits for a thread while fewer than `maxThreads`
// exist: when no thread is idle a new one starts, so a handler blocked on the database or on a
// password derivation never delays other requests. Once `maxThreads` are busy, tasks wait in a
// queue of at most `maxQueued`; `tryPost` refuses beyond it, so a flood of slow requests costs a
// bounded number of threads and a bounded backlog, and the caller answers the rest at once.
// Threads idle for longer than `idleTimeout` end, down to `minThreads`.
//
// Each idle thread sleeps on its own condition variable and a task is handed to the most recently
// idle one, so posting wakes exactly one thread and hot threads are reused first.
//
// Thread-safe: `post` may be called from any thread. The pool's mutex guards its lists and counts,
// each worker's mutex its hand-over slot; when both are held, the pool's was taken first. The pool
// must outlive its tasks; the server keeps it for the life of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/mutex.h"

namespace vorlane::http {

class WorkerPool {
 public:
  WorkerPool(size_t minThreads, size_t maxThreads,
             std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
             size_t maxQueued = SIZE_MAX);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Waits for the queued tasks to finish and the threads to end.
  ~WorkerPool();

  // Runs `task` on a pool thread, queueing it without bound when every thread is busy. Tasks
  // must not throw.
  void post(std::function<void()> task) EXCLUDES(mu_);
  // Like post, but refuses (false, `task` dropped unrun) when every thread is busy and
  // `maxQueued` tasks already wait.
  bool tryPost(std::function<void()> task) EXCLUDES(mu_);

  // Threads alive, and those of them waiting for a task: a snapshot, for tests and metrics.
  size_t threads() const EXCLUDES(mu_);
  size_t idleThreads() const EXCLUDES(mu_);

 private:
  struct Worker {
    Mutex mu;  // taken after the pool's mu_ when both are held
    std::condition_variable cv;
    std::function<void()> task GUARDED_BY(mu);  // set by post for an idle worker
    bool stop GUARDED_BY(mu) = false;
  };

  bool enqueue(std::function<void()>& task, bool bounded) EXCLUDES(mu_);
  void run(Worker* self) EXCLUDES(mu_);

  const size_t minThreads_;
  const size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  const size_t maxQueued_;
  mutable Mutex mu_;  // taken before a worker's mu
  std::condition_variable doneCv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);  // tasks no idle worker could take
  std::vector<Worker*> idle_ GUARDED_BY(mu_);                // most recently idle last
  size_t threads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace vorlane::http
