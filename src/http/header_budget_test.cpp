#include "http/header_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vorlane::http {
namespace {

// Two connections' unfinished headers: what lies within each one's share is free, the rest is
// charged as it grows, a refusal changes nothing, and what one gives back the other may take.
TEST(HeaderBudget, ChargesBeyondEachShareUpToTheLimit) {
  HeaderBudget b(1000, 100);
  HeaderBudget::Charge one(b);
  HeaderBudget::Charge two(b);
  EXPECT_TRUE(one.hold(100));  // all within the share
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(one.hold(700));
  EXPECT_TRUE(one.hold(400));  // never shrinks
  EXPECT_EQ(one.bytes(), 600u);
  EXPECT_TRUE(two.hold(500));
  EXPECT_EQ(b.held(), 1000u);  // exactly the limit
  EXPECT_FALSE(two.hold(501));
  EXPECT_EQ(two.bytes(), 400u);
  EXPECT_EQ(b.held(), 1000u);
  EXPECT_TRUE(two.hold(100));  // less than it holds: nothing asked

  one.release();
  EXPECT_EQ(b.held(), 400u);
  EXPECT_TRUE(two.hold(1100));
  {
    HeaderBudget::Charge three(b);
    EXPECT_FALSE(three.hold(101));
    EXPECT_TRUE(three.hold(100));
  }
  two.release();
  two.release();  // twice gives back nothing more
  EXPECT_EQ(b.held(), 0u);
  {
    HeaderBudget::Charge dropped(b);
    EXPECT_TRUE(dropped.hold(600));
    EXPECT_EQ(b.held(), 500u);
  }
  EXPECT_EQ(b.held(), 0u);  // a connection that ends gives its charge back
}

TEST(HeaderBudget, NoLimitCountsNothing) {
  HeaderBudget b(0);
  HeaderBudget::Charge c(b);
  EXPECT_TRUE(c.hold(size_t{1} << 30));
  EXPECT_EQ(c.bytes(), 0u);
  EXPECT_EQ(b.held(), 0u);
}

// Connections on many threads charging and giving back at once: the charges taken never add up
// to more than the limit, and everything comes back.
TEST(HeaderBudget, ConcurrentChargesNeverPassTheLimit) {
  constexpr size_t kLimit = 10'000;
  HeaderBudget b(kLimit, 0);
  std::atomic<size_t> taken{0};
  std::atomic<size_t> most{0};
  std::atomic<size_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        HeaderBudget::Charge c(b);
        const size_t want = 1000 + static_cast<size_t>((t * 7 + i) % 5) * 500;
        if (!c.hold(want)) {
          refused.fetch_add(1);
          continue;
        }
        const size_t now = taken.fetch_add(want) + want;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        taken.fetch_sub(want);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(b.held(), 0u);
}

}  // namespace
}  // namespace vorlane::http
