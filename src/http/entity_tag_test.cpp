#include "http/entity_tag.h"

#include <gtest/gtest.h>

namespace vorlane::http {
namespace {

TEST(IfNoneMatch, WeakComparisonListsAndStar) {
  const std::string_view tag = "\"c.abc.17\"";
  struct Case {
    std::string_view header;
    bool match;
  } cases[] = {
      {"\"c.abc.17\"", true},
      {"W/\"c.abc.17\"", true},    // weak comparison
      {"\"c.abc.17-gz\"", false},  // a coded form is another representation
      {"\"c.abc.17-br\"", false},
      {"\"x\", \"c.abc.17\"", true},        // a list
      {"\"x\",,  W/\"c.abc.17\" ,", true},  // empty elements and spaces
      {"\"c.abc.17-gz\", \"c.abc.17\"", true},
      {"*", true},
      {" *", true},
      {"\"c.abc.18\"", false},
      {"\"c.abc.1\"", false},
      {"c.abc.17", false},                  // unquoted
      {"\"c.abc.17", false},                // unterminated
      {"w/\"c.abc.17\"", false},            // the weak prefix is case-sensitive
      {"\"x\" junk, \"c.abc.17\"", false},  // reading stops at a malformed element
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ifNoneMatchMatches(c.header, tag), c.match) << c.header;
  // A coded answer matches its own tag only.
  EXPECT_TRUE(ifNoneMatchMatches("W/\"c.abc.17-br\"", "\"c.abc.17-br\""));
  EXPECT_FALSE(ifNoneMatchMatches("\"c.abc.17\"", "\"c.abc.17-br\""));
  EXPECT_FALSE(ifNoneMatchMatches("\"c.abc.17-gz\"", "\"c.abc.17-br\""));
  EXPECT_FALSE(ifNoneMatchMatches("*", "unquoted"));
}

TEST(EntityTag, HashIsStableAndSuffixGoesInsideTheQuotes) {
  EXPECT_EQ(contentHash("body"), contentHash(std::string("bo") + "dy"));
  EXPECT_NE(contentHash("body"), contentHash("body "));
  EXPECT_EQ(contentHash("").size(), 16u);
  EXPECT_EQ(tagWithSuffix("\"s.1\"", "-gz"), "\"s.1-gz\"");
  EXPECT_EQ(tagWithSuffix("\"s.1\"", ""), "\"s.1\"");
}

}  // namespace
}  // namespace vorlane::http
