// A mutex and its scoped lock that clang's thread-safety analysis understands (libstdc++'s
// std::mutex and std::lock_guard carry no annotations, so members guarded by them cannot be
// checked). `Mutex` is a std::mutex; `MutexLock` holds it for a scope, may be let go of and taken
// again inside it, and waits on a std::condition_variable with the mutex released meanwhile.
//
// A condition wait takes no predicate: the analysis cannot see that a predicate runs under the
// lock, so callers loop (`while (!ready_) lock.wait(cv_);`), which reads the guarded members in
// the function that holds the lock.
//
// Synchronisation: what std::mutex gives; a MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vorlane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex only when it is free; true when it did (the caller then unlocks it).
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex before the scope ends, and takes it again.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

  // Releases the mutex until `cv` is notified (or wakes spuriously), then holds it again.
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // As wait, until `deadline` at the latest; std::cv_status::timeout when it passed.
  template <typename Clock, typename Duration>
  std::cv_status waitUntil(std::condition_variable& cv,
                           std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    std::cv_status status = cv.wait_until(lock, deadline);
    lock.release();
    return status;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace vorlane
