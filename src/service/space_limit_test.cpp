#include "service/space_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "service/creation_checks.h"
#include "service/handler_test_support.h"
#include "storage/store.h"

namespace vorlane {
namespace {

// The estimate between measurements: what creates added, at twice their bytes until a
// measurement has seen enough writes, and a measurement replaces it with the database's figure.
TEST(SpaceLimit, CreatesCountAtOnceUntilTheNextMeasurement) {
  testing::HandlerBench bench;
  ASSERT_TRUE(bench.store);
  auto empty = bench.store->databaseBytes();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_GT(*empty, 0);
  SpaceLimit space(*bench.store, *empty + 1000);
  space.measure();
  EXPECT_EQ(space.bytes(), *empty);
  EXPECT_FALSE(space.full());
  space.added(400);
  EXPECT_EQ(space.bytes(), *empty + 800);
  EXPECT_FALSE(space.full());
  space.added(200);
  EXPECT_TRUE(space.full());
  // Nothing was written: the database's own figure lifts the refusal.
  space.measure();
  EXPECT_EQ(space.bytes(), *empty);
  EXPECT_FALSE(space.full());
}

// Rows written between two measurements set the growth per content byte the estimate uses.
TEST(SpaceLimit, GrowthFollowsWhatTheDatabaseShows) {
  testing::HandlerBench bench;
  ASSERT_TRUE(bench.store);
  SpaceLimit space(*bench.store, int64_t{1} << 40);
  space.measure();
  const int64_t before = space.bytes();
  const std::string content(4096, 'x');
  int64_t stored = 0;
  for (int i = 0; i < 100; ++i) {
    Paste p;
    p.Content = content;
    ASSERT_TRUE(checkAndStorePaste(*bench.store, p, 1700000000));
    space.added(static_cast<int64_t>(content.size()));
    stored += static_cast<int64_t>(content.size());
  }
  space.measure();
  const int64_t grown = space.bytes() - before;
  EXPECT_GE(grown, stored);
  space.added(1000);
  const double growth = static_cast<double>(space.bytes() - before - grown) / 1000;
  EXPECT_NEAR(growth, static_cast<double>(grown) / static_cast<double>(stored), 0.01);
  EXPECT_LT(growth, 2.0);
}

}  // namespace
}  // namespace vorlane
