#include "text/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace vorlane::text {
namespace {

// Nanoseconds per unit, as int64_t so that the products below are taken in 64 bits: 2562047 *
// kHour is 9223369200000000000, which still fits under kMax.
constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is 2^63, one more than kMax, so those digits parse as nanoseconds after a minus
// sign and are refused without one.
constexpr int64_t kMinValue = std::numeric_limits<int64_t>::min();

// Terms add up in whatever order they come, so "10.5s4m" is 4 minutes 10.5 seconds, and a leading
// sign covers the whole sum. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole
// numbers must not pass through one. 0.8301034832854775807 hours is 2988.3725398277... seconds, of
// which 49m48s and 372539827 ns are kept.
TEST(ParseDuration, Valid) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"90s", 90 * kSec},
      {"45m", 45 * kMin},
      {"24h", 24 * kHour},
      {"720h", 720 * kHour},
      {"1h30m", 90 * kMin},
      {"90m", 90 * kMin},
      {"1.5h", 90 * kMin},
      {"-1h", -kHour},
      {"+5s", 5 * kSec},
      {"500ms", 500 * kMs},
      {"1.9s", 1900 * kMs},
      {"5.s", 5 * kSec},
      {".5s", 500 * kMs},
      {"1.004s", 1004 * kMs},
      {"100.00100s", 100 * kSec + kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\xc2\xb5s", 12 * kUs},  // micro sign
      {"12\xce\xbcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"10.5s4m", 4 * kMin + 10 * kSec + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kSec + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMin + 14 * kSec + 425 * kMs},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"0.3333333333333333333h", 20 * kMin},
      {"0.100000000000000000000h", 6 * kMin},
      // The fraction's digits overflow the accumulator: the rest are ignored, not an error.
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"2562047h", 2562047 * kHour},
      {"-9223372036854775808ns", kMinValue},
      {"-9223372036854775.808us", kMinValue},
      {"-2562047h47m16.854775808s", kMinValue},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    // Ends the test at a refused row, since *got below needs a value; error() is read only when
    // the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The reported unit runs on to the next digit or the end, so "1h-1m" names "h-" and "1s\n" names
// "s\x0a". "1." counts as a number that lacks its unit, while "." is no number at all. The range
// applies to the sum: 9223372036854ms775us808ns comes to 2^63, one too many without a minus sign.
// The input \377 is octal because \xff would swallow the "ff" after it.
TEST(ParseDuration, Errors) {
  struct Case {
    const char* in;
    // Written as raw strings, so \x85 here is four characters of message text, while in the input
    // it is a single byte.
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"s", R"(time: invalid duration "s")"},
      {"soon", R"(time: invalid duration "soon")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"1h-1m", R"(time: unknown unit "h-" in duration "1h-1m")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \377ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\"\\", R"(time: invalid duration "\"\\")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.", R"(time: missing unit in duration "1.")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"7d", R"(time: unknown unit "d" in duration "7d")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1h ", R"(time: unknown unit "h " in duration "1h ")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\xef\xbd\x93", R"(time: unknown unit "\xef\xbd\x93" in duration "1\xef\xbd\x93")"},
      {"1s\n", R"(time: unknown unit "s\x0a" in duration "1s\x0a")"},
      // Beyond the int64 range of nanoseconds (about 292 years).
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      // Two terms of 2^63 each: the sum must not wrap around to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error(), c.want) << c.in;
  }
}

// Whole days beside the duration syntax; anything with a "d" that is not whole days alone is the
// duration reader's to refuse, in its words.
TEST(ParseExpiry, WholeDaysOrADuration) {
  constexpr int64_t kDay = 86'400'000'000'000;
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
    std::string_view error;
  } cases[] = {
      {"7d", 7 * kDay, ""},
      {"0d", 0, ""},
      {"007d", 7 * kDay, ""},
      {"106751d", 106751 * kDay, ""},
      {"1h30m", 5'400'000'000'000, ""},
      {"-1h", -3'600'000'000'000, ""},
      {"0", 0, ""},
      {"106752d", std::nullopt, "at most 106751 days"},
      {"99999999999999999999999d", std::nullopt, "at most 106751 days"},
      {"d", std::nullopt, R"(time: invalid duration "d")"},
      {"+7d", std::nullopt, R"(time: unknown unit "d" in duration "+7d")"},
      {"-7d", std::nullopt, R"(time: unknown unit "d" in duration "-7d")"},
      {"1.5d", std::nullopt, R"(time: unknown unit "d" in duration "1.5d")"},
      {"1d12h", std::nullopt, R"(time: unknown unit "d" in duration "1d12h")"},
      {"7D", std::nullopt, R"(time: unknown unit "D" in duration "7D")"},
      {" 7d", std::nullopt, R"(time: invalid duration " 7d")"},
  };
  for (const auto& c : cases) {
    auto got = parseExpiry(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace vorlane::text
