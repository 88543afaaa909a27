/*
 * Pins the formatters on both sides of each change of unit, and at negative and extreme inputs.
 * The current time is a fixed argument, so no result depends on the clock.
 */
#include "web/humanize.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlane {
namespace {

// 1280 / 1024 is exactly 1.25 and ties down to 1.2, while 1792 / 1024 is 1.75 and ties up to 1.8.
// The unit is chosen before rounding, so 1048575 gives "1024.0 KB".
TEST(HumanSize, UnitsAndRounding) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},
      {-5, "-5 B"},        {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1280, "1.2 KB"},  // tie to even
      {1792, "1.8 KB"},    {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1310720, "1.2 MB"},
      {5242880, "5.0 MB"}, {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(AgoString, Thresholds) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t secondsAgo;
    const char* want;
  } cases[] = {
      {0, "0s ago"},     {59, "59s ago"},  {60, "1m ago"},
      {3599, "59m ago"}, {3600, "1h ago"}, {86399, "23h ago"},
      {86400, "1d ago"}, {-5, "-5s ago"},  {-100000, "-100000s ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(agoString(now - c.secondsAgo, now), c.want) << c.secondsAgo;
}

TEST(AgoString, ExtremeStoredValuesDoNotOverflow) {
  // 1 minus the minimum overflows and is held at the maximum, 9223372036854775807 s. The next
  // line's -1 minus the maximum is exactly the minimum and still fits.
  EXPECT_EQ(agoString(std::numeric_limits<int64_t>::min(), 1), "106751991167300d ago");
  EXPECT_EQ(agoString(std::numeric_limits<int64_t>::max(), -1), "-9223372036854775808s ago");
}

// Negative spans are below 3600 and so stay in minutes, however long: -7200 gives "-120m".
TEST(ExpiryString, Thresholds) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t left;
    const char* want;
  } cases[] = {
      {30, "0m"},       {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {86400, "1d"},
      {2592000, "30d"}, {0, "0m"},     {-59, "0m"},  {-60, "-1m"},   {-7200, "-120m"},
  };
  for (const auto& c : cases) EXPECT_EQ(expiryString(now + c.left, now), c.want) << c.left;
}

}  // namespace
}  // namespace vorlane
