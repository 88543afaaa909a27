#include "http/worker_pool.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

namespace vorlane::http {

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleTimeout,
                       size_t maxQueued)
    : minThreads_(minThreads),
      maxThreads_(maxThreads < 1 ? 1 : maxThreads),
      idleTimeout_(idleTimeout),
      maxQueued_(maxQueued) {}

WorkerPool::~WorkerPool() {
  MutexLock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) {
    MutexLock wl(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  idle_.clear();
  while (threads_ != 0) lock.wait(doneCv_);
}

void WorkerPool::post(std::function<void()> task) { enqueue(task, false); }

bool WorkerPool::tryPost(std::function<void()> task) { return enqueue(task, true); }

bool WorkerPool::enqueue(std::function<void()>& task, bool bounded) {
  Worker* w = nullptr;
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    } else {
      // No thread idle and none may start: the task waits, if the queue has room.
      if (bounded && threads_ >= maxThreads_ && tasks_.size() >= maxQueued_) return false;
      tasks_.push_back(std::move(task));
      if (threads_ < maxThreads_) {
        ++threads_;
        std::thread([this] {
          Worker self;
          run(&self);
        }).detach();
      }
      return true;
    }
  }
  MutexLock wl(w->mu);
  w->task = std::move(task);
  w->cv.notify_one();
  return true;
}

size_t WorkerPool::threads() const {
  MutexLock lock(mu_);
  return threads_;
}

size_t WorkerPool::idleThreads() const {
  MutexLock lock(mu_);
  return idle_.size();
}

void WorkerPool::run(Worker* self) {
  std::function<void()> task;
  while (true) {
    if (task) {
      task();
      task = nullptr;  // destroy captured state before going idle
    }
    {
      MutexLock lock(mu_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        continue;
      }
      if (stopping_) break;
      idle_.push_back(self);
    }
    {
      MutexLock wl(self->mu);
      const auto idleUntil = std::chrono::steady_clock::now() + idleTimeout_;
      while (!self->task && !self->stop) {
        if (wl.waitUntil(self->cv, idleUntil) == std::cv_status::timeout) break;
      }
      if (self->task) {
        task = std::move(self->task);
        self->task = nullptr;
        continue;
      }
      if (self->stop) break;
    }
    // Idle for idleTimeout_ with nothing handed over.
    {
      bool stay = false;
      {
        MutexLock lock(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it == idle_.end()) {
          // A post took this worker off the idle list just now; its task is on the way.
          stay = true;
        } else if (threads_ > minThreads_) {
          // Counted out under the same lock as the check, so that threads timing out together
          // never take the pool below its minimum.
          idle_.erase(it);
          --threads_;
          doneCv_.notify_all();
          return;
        } else {
          idle_.erase(it);  // re-registered at the top of the loop
        }
      }
      if (stay) {
        MutexLock wl(self->mu);
        while (!self->task && !self->stop) wl.wait(self->cv);
        if (self->stop && !self->task) break;
        task = std::move(self->task);
        self->task = nullptr;
      }
    }
  }
  MutexLock lock(mu_);
  --threads_;
  doneCv_.notify_all();
}

}  // namespace vorlane::http
