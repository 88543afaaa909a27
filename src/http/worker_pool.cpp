#include "http/worker_pool.h"

#include <thread>
#include <utility>

namespace vorlane::http {

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : minThreads_(minThreads), maxThreads_(maxThreads < 1 ? 1 : maxThreads), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  doneCv_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  // Each idle thread takes one task; start another only when every idle one is already spoken for.
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < maxThreads_) {
    ++threads_;
    std::thread([this] { run(); }).detach();
  }
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captured state outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idleTimeout_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke && threads_ > minThreads_) break;
  }
  --threads_;
  doneCv_.notify_all();
}

}  // namespace vorlane::http
