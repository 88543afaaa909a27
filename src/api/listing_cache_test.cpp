#include "api/listing_cache.h"

#include <gtest/gtest.h>

namespace vorlane {
namespace {

TEST(ListingCache, AnAnswerHoldsOnlyWhileNothingChangedInItsSecond) {
  ListingCache cache;
  const ListingCache::Stamp made{100, 7, 30};
  EXPECT_FALSE(cache.find(25, 0, made));
  auto body = std::make_shared<const std::string>("{}\n");
  cache.keep(25, 0, made, body);
  EXPECT_EQ(cache.find(25, 0, made), body);
  struct Case {
    const char* what;
    int64_t limit, offset;
    ListingCache::Stamp now;
  } misses[] = {
      {"the next second", 25, 0, {101, 7, 30}}, {"a group committed", 25, 0, {100, 8, 30}},
      {"a view counted", 25, 0, {100, 7, 31}},  {"another limit", 10, 0, made},
      {"another offset", 25, 25, made},
  };
  for (const auto& c : misses) EXPECT_FALSE(cache.find(c.limit, c.offset, c.now)) << c.what;
  // Bounded: past kPages pages everything is dropped, and the new page kept.
  for (int64_t i = 1; i <= static_cast<int64_t>(ListingCache::kPages); ++i) {
    cache.keep(25, i * 25, made, body);
  }
  EXPECT_FALSE(cache.find(25, 0, made));
  EXPECT_EQ(cache.find(25, ListingCache::kPages * 25, made), body);
}

}  // namespace
}  // namespace vorlane
