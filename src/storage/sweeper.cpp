#include "storage/sweeper.h"

namespace vorlane {

void Sweeper::start(std::chrono::milliseconds every, std::function<void()> sweep) {
  thread_ = std::thread([this, every, sweep = std::move(sweep)] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + every;
    bool tickWaiting = false;
    while (true) {
      if (!tickWaiting) {
        MutexLock lock(mu_);
        while (!stopping_) {
          if (lock.waitUntil(cv_, next) == std::cv_status::timeout) break;
        }
        if (stopping_) return;
        next += every;
      }
      tickWaiting = false;
      sweep();
      // Ticks that fell due during the sweep collapse into one, which runs at once.
      auto t = Clock::now();
      if (t >= next) {
        tickWaiting = true;
        while (next <= t) next += every;
      }
    }
  });
}

void Sweeper::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorlane
