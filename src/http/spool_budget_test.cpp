#include "http/spool_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::http {
namespace {

using R = SpoolBudget::Refusal;

// Several bodies from several clients: each rule refuses at its own edge, a refused charge
// takes nothing, and what every body gave back makes room again.
TEST(SpoolBudget, HoldsTheTotalTheShareAndTheSmallBodiesReserve) {
  // 1,600 in all, 400 per client, the last 200 for bodies of 10 bytes at most.
  SpoolBudget b(1600, 4, 10);
  std::vector<SpoolCharge> bodies;
  for (const char* key : {"a", "b", "c"}) {
    bodies.emplace_back(&b, key);
    EXPECT_EQ(bodies.back().grow(400), R::kNone) << key;
  }
  SpoolCharge a2(&b, "a");
  EXPECT_EQ(a2.grow(1), R::kShare);  // "a" holds its share
  EXPECT_EQ(a2.bytes(), 0u);
  SpoolCharge d(&b, "d");
  EXPECT_EQ(d.grow(200), R::kNone);  // 1,400: the large bodies' cap
  SpoolCharge e(&b, "e");
  EXPECT_EQ(e.grow(11), R::kTotal);  // a large body may not enter the reserve
  EXPECT_EQ(e.grow(10), R::kNone);   // a small one may
  EXPECT_EQ(e.grow(11), R::kTotal);  // and may not grow into a large one there
  EXPECT_EQ(e.bytes(), 10u);
  EXPECT_EQ(b.used(), 1410u);
  std::vector<SpoolCharge> small;
  for (int i = 0; i < 19; ++i) {
    small.emplace_back(&b, "s" + std::to_string(i));
    EXPECT_EQ(small.back().grow(10), R::kNone) << i;
  }
  SpoolCharge full(&b, "z");
  EXPECT_EQ(full.grow(1), R::kTotal);  // 1,600: nothing more
  EXPECT_EQ(b.usedBy("a"), 400u);

  bodies.clear();
  small.clear();
  EXPECT_EQ(b.used(), 210u);  // d and e are left
  EXPECT_EQ(b.usedBy("a"), 0u);
  EXPECT_EQ(a2.grow(400), R::kNone);
}

// A charge is given back however its body ends: released, dropped, moved away or overwritten,
// and a moved-from charge gives back nothing twice.
TEST(SpoolBudget, EveryEndOfACharge) {
  SpoolBudget b(1000);
  {
    SpoolCharge dropped(&b, "k");
    ASSERT_EQ(dropped.grow(100), R::kNone);
    EXPECT_EQ(dropped.grow(50), R::kNone);  // never shrinks
    EXPECT_EQ(b.used(), 100u);
  }
  EXPECT_EQ(b.used(), 0u);

  SpoolCharge c(&b, "k");
  ASSERT_EQ(c.grow(100), R::kNone);
  c.release();
  c.release();
  EXPECT_EQ(b.used(), 0u);
  ASSERT_EQ(c.grow(30), R::kNone);  // the same charge serves the next body
  EXPECT_EQ(b.usedBy("k"), 30u);

  std::optional<SpoolCharge> moved(std::move(c));
  c.release();  // the moved-from charge holds nothing
  EXPECT_EQ(b.used(), 30u);
  SpoolCharge other(&b, "j");
  ASSERT_EQ(other.grow(20), R::kNone);
  other = std::move(*moved);  // what "j" held is given back
  EXPECT_EQ(b.used(), 30u);
  EXPECT_EQ(b.usedBy("j"), 0u);
  moved.reset();
  EXPECT_EQ(b.used(), 30u);
  other = SpoolCharge();
  EXPECT_EQ(b.used(), 0u);
}

TEST(SpoolBudget, CouldHoldABodyWithinTheShareAndTheLargeBodiesCap) {
  SpoolBudget b(1600, 4, 10);
  EXPECT_TRUE(b.couldHold(400));
  EXPECT_FALSE(b.couldHold(401));
  SpoolBudget whole(1600, 1, 10);  // one client may hold all: large bodies stop at 1,400
  EXPECT_TRUE(whole.couldHold(1400));
  EXPECT_FALSE(whole.couldHold(1401));
  SpoolBudget tiny(16, 1, 100);  // small bodies may use the reserve
  EXPECT_TRUE(tiny.couldHold(16));
  EXPECT_TRUE(SpoolBudget(0).couldHold(uint64_t{1} << 60));
}

TEST(SpoolBudget, ZeroIsNoBound) {
  SpoolBudget b(0);
  SpoolCharge c(&b, "");
  EXPECT_FALSE(b.bounded());
  EXPECT_EQ(c.grow(uint64_t{1} << 50), R::kNone);
  EXPECT_EQ(b.used(), 0u);
  c.release();
  EXPECT_EQ(b.used(), 0u);
}

}  // namespace
}  // namespace vorlane::http
