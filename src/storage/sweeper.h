// The sweeper's clock: a thread that runs a sweep every period until stopped. Sweeps never
// overlap, and ticks missed while one runs collapse into one, which runs at once.
//
// Synchronisation: start and stop from one thread (the store's owner); the sweep runs on the
// sweeper's own thread, woken early only to stop (mu_, cv_).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace vorlane {

class Sweeper {
 public:
  Sweeper() = default;
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;
  ~Sweeper() { stop(); }

  // Runs `sweep` every `every`, the first one period after this call.
  void start(std::chrono::milliseconds every, std::function<void()> sweep);
  // Ends the thread, letting a sweep in progress finish; idempotent.
  void stop() EXCLUDES(mu_);

 private:
  std::thread thread_;
  Mutex mu_;
  std::condition_variable cv_;  // wakes the sweeper to stop
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace vorlane
