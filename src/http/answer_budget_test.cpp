// The count of bytes held by unsent answers: owned bytes per answer, a shared owner once however
// many answers hold it, everything given back when the answers end, and the bound.
#include "http/answer_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vorlane::http {
namespace {

TEST(AnswerBudgetTest, CountsOwnedBytesAndEachSharedOwnerOnce) {
  AnswerBudget budget(10'000);
  auto part = std::make_shared<const std::string>(4'000, 'p');
  auto other = std::make_shared<const std::string>(1'000, 'o');
  ResponseWriter a, b, c;
  a.write("head");  // owned, before the shared run
  a.writeShared(*part, part);
  a.write(std::string(96, 't'));  // owned, after it
  b.writeShared(*part, part);     // the same part: not counted again
  b.writeShared(*other, other);
  c.write(std::string(500, 'c'));  // owned only
  {
    AnswerBudget::Charge ca = budget.charge(a);
    EXPECT_EQ(budget.held(), 4'100u);
    AnswerBudget::Charge cb = budget.charge(b);
    EXPECT_EQ(budget.held(), 5'100u);
    {
      AnswerBudget::Charge cc = budget.charge(c);
      EXPECT_EQ(budget.held(), 5'600u);
    }
    EXPECT_EQ(budget.held(), 5'100u);
    ca.release();  // the part stays counted while b holds it
    EXPECT_EQ(budget.held(), 5'000u);
    AnswerBudget::Charge moved = std::move(cb);
    EXPECT_EQ(budget.held(), 5'000u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudgetTest, SpentAtTheBoundAndNeverWithout) {
  AnswerBudget budget(1'000);
  AnswerBudget none(0);
  ResponseWriter big;
  big.write(std::string(1'000, 'x'));
  EXPECT_FALSE(budget.spent());
  {
    AnswerBudget::Charge held = budget.charge(big);
    AnswerBudget::Charge unbounded = none.charge(big);
    EXPECT_TRUE(budget.spent());
    EXPECT_FALSE(none.spent());
    EXPECT_EQ(none.held(), 1'000u);
  }
  EXPECT_FALSE(budget.spent());
}

}  // namespace
}  // namespace vorlane::http
