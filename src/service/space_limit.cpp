#include "service/space_limit.h"

#include <fmt/format.h>

#include <algorithm>

#include "text/log_text.h"

namespace vorlane {

void SpaceLimit::start() {
  measure();
  thread_ = std::thread([this] { run(); });
}

void SpaceLimit::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SpaceLimit::added(int64_t n) {
  added_.fetch_add(n, std::memory_order_relaxed);
  if (n < kEarlyBytes && !full()) return;
  {
    MutexLock lock(mu_);
    early_ = true;
  }
  cv_.notify_all();
}

void SpaceLimit::measure() {
  // What is stored from here on is either in this measurement or counted again after it: the
  // estimate may count a write twice until the next measurement, never miss one. The bytes
  // counted so far leave the estimate only once the figure that holds them is in, so the estimate
  // never dips while the database is read.
  const int64_t before = added_.load(std::memory_order_relaxed);
  auto size = store_.databaseBytes();
  if (!size) {
    failures_.report(
        fmt::format("database size not measured: {}", text::forLog(size.error().message)));
    return;
  }
  // Enough content for the ratio to mean something: a few pages' worth is noise.
  constexpr int64_t kRatioBytes = 256 << 10;
  if (lastMeasured_ >= 0 && before >= kRatioBytes) {
    const double seen = static_cast<double>(*size - lastMeasured_) / static_cast<double>(before);
    growth_.store(std::clamp(seen, 1.0, 4.0), std::memory_order_relaxed);
  }
  lastMeasured_ = *size;
  measured_.store(*size, std::memory_order_relaxed);
  added_.fetch_sub(before, std::memory_order_relaxed);
}

void SpaceLimit::run() {
  for (;;) {
    {
      MutexLock lock(mu_);
      const auto due = std::chrono::steady_clock::now() + every_;
      while (!stopping_ && !early_) {
        if (lock.waitUntil(cv_, due) == std::cv_status::timeout) break;
      }
      if (stopping_) return;
      early_ = false;
    }
    measure();
  }
}

}  // namespace vorlane
