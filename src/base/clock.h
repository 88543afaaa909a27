// The clock every timestamp, expiry decision and rate-limit refill reads: wall-clock seconds for
// what is stored and compared with stored times, a monotonic time point for measuring spans.
//
// The store, the limiter and the handlers are given one Clock at start; tests give them a
// FakeClock and move it by hand, so expiry and refills are tested without sleeping. Both
// implementations are safe to read from any number of threads; FakeClock may be moved while
// others read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorlane {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch, the fraction dropped.
  virtual int64_t unixSeconds() const = 0;
  // A point on a clock that never goes backwards; only differences between points mean anything.
  virtual Monotonic monotonic() const = 0;
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  int64_t unixSeconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  Monotonic monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The one system clock of the process; it holds no state, so sharing it costs nothing.
inline const Clock& systemClock() {
  static const SystemClock kClock;
  return kClock;
}

// A clock that moves only when told. Both readings start at the given second and move together,
// so a test that advances it sees expiry and bucket refills agree.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unixSeconds = 1'700'000'000) : nanos_(unixSeconds * kNanosPerSecond) {}

  int64_t unixSeconds() const override { return nanos_.load() / kNanosPerSecond; }
  Monotonic monotonic() const override {
    return Monotonic(
        std::chrono::duration_cast<Monotonic::duration>(std::chrono::nanoseconds(nanos_.load())));
  }

  void set(int64_t unixSeconds) { nanos_.store(unixSeconds * kNanosPerSecond); }
  void advance(std::chrono::nanoseconds by) { nanos_.fetch_add(by.count()); }

 private:
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;
  std::atomic<int64_t> nanos_;
};

}  // namespace vorlane
