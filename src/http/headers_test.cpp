/*
 * Pins how header names are canonicalised, replaced and looked up, and how query strings are
 * decoded and capped.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>

#include "http/request.h"

namespace vorlane::http {
namespace {

TEST(Headers, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-ratelimit-limit", "X-Ratelimit-Limit"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-paste-password", "X-Paste-Password"},
      {"bad key", "bad key"},
      {"-a", "-A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Headers, SetReplacesAndLookupIgnoresCase) {
  Headers h;
  h.add("allow", "GET");
  h.add("Allow", "POST");
  // Both spellings must land under one name for the later set to leave a single field.
  EXPECT_EQ(h.values("ALLOW").size(), 2u);
  h.set("ALLOW", "PUT");
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.fields()[0].first, "Allow");
  EXPECT_EQ(h.value("allow"), "PUT");
  EXPECT_FALSE(h.get("X-Other"));
}

TEST(QueryParams, DecodesLikeFormEncoding) {
  // Here "+" becomes a space and "%21" an exclamation mark, while the pairs with "%zz" and a raw
  // ";" are dropped. A pair without a name ("=v") or without "=" ("flag") is still kept.
  auto q = QueryParams::parse("password=a+b%21&token=x&token=y&bad=%zz&semi=1;2&=v&flag");
  EXPECT_EQ(q.get("password"), "a b!");
  EXPECT_EQ(q.get("token"), "x");
  EXPECT_EQ(q.values("token").size(), 2u);
  EXPECT_FALSE(q.has("bad"));
  EXPECT_FALSE(q.has("semi"));
  EXPECT_TRUE(q.has(""));
  EXPECT_TRUE(q.has("flag"));
  EXPECT_EQ(q.get("missing"), "");
  // An escape cut short after one digit drops its pair too.
  EXPECT_FALSE(QueryParams::parse("a=%4").has("a"));
}

TEST(QueryParams, ReadsAtMostTheCapOfPairs) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "a&";
  // The password stands behind 5000 pairs, so a cap of 1000 must end the reading before it.
  auto q = QueryParams::parse(many + "password=x", 1000);
  EXPECT_EQ(q.items().size(), 1000u);
  EXPECT_FALSE(q.has("password"));
  // Pairs that are dropped as malformed do not use up the cap.
  auto kept = QueryParams::parse("bad=%zz&&semi=;&a=1&b=2", 1);
  EXPECT_EQ(kept.get("a"), "1");
  EXPECT_FALSE(kept.has("b"));
}

}  // namespace
}  // namespace vorlane::http
