/*
 * Trims the allocator's heaps, with one shared atomic second choosing which caller does the work.
 */
#include "base/heap.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorlane {

void releaseFreeMemory() {
  static std::atomic<int64_t> lastSecond{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastSecond.load(std::memory_order_relaxed);
  // Among threads that loaded the same old second, one wins the exchange and the others return.
  if (now == last || !lastSecond.compare_exchange_strong(last, now)) return;
  malloc_trim(0);
}

}  // namespace vorlane
