// The bound over the bytes that unfinished request headers hold in all. A header may take up to
// the header limit (a megabyte by default) and arrive slowly within the header time-out, so
// without a bound a few hundred slow headers hold hundreds of megabytes (300 unfinished headers
// of 1 MB held 330 MB). Each connection's first `share` bytes of header are outside the budget,
// so ordinary headers never touch the shared count; what a header holds beyond that is charged
// as it arrives and given back when the header is complete or the connection ends.
//
// Used by the server's sessions (http/server.cpp) on the I/O threads. Thread-safe: the count is
// one relaxed atomic; a charge that would pass the bound is added and taken back at once, so the
// count may pass the bound for that moment only, never for a charge that was taken.
#pragma once

#include <atomic>
#include <cstddef>

namespace vorlane::http {

// The bytes of an unfinished header that each connection holds outside the header budget.
inline constexpr size_t kHeaderShare = 16 * 1024;

class HeaderBudget {
 public:
  // `limit` in bytes beyond each header's `share`; 0: no bound, nothing is counted.
  explicit HeaderBudget(size_t limit, size_t share = kHeaderShare) : limit_(limit), share_(share) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // One connection's charge: what its unfinished header holds beyond the share. Grows as the
  // header arrives; given back by `release` or on destruction. Owned by one connection, used on
  // its I/O thread; not movable, as the session holds it for its whole life.
  class Charge {
   public:
    // `budget` must outlive the charge.
    explicit Charge(HeaderBudget& budget) : budget_(budget) {}
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

    // Charges for an unfinished header that holds `held` bytes (a charge never shrinks before
    // its release). False when the budget cannot take them; the charge then stays as it was.
    bool hold(size_t held);
    // Gives everything back.
    void release();
    size_t bytes() const { return charged_; }

   private:
    HeaderBudget& budget_;
    size_t charged_ = 0;
  };

  // Bytes charged now in all; for tests and reports.
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  const size_t share_;
  std::atomic<size_t> held_{0};
};

}  // namespace vorlane::http
