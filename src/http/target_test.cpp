/*
 * Checks parseTarget with a table of accepted targets and a list of refused ones. Each accepted
 * row compares the decoded path, routing path and query, since these can differ for one target.
 */
#include "http/target.h"

#include <gtest/gtest.h>

namespace vorlane::http {
namespace {

// The bare host row expects an empty path but "/" as route, because only routePath gets the
// fallback.
TEST(ParseTarget, ChoosesRawPathOnlyWhenEscapingDiffers) {
  struct Case {
    const char* target;
    const char* path;
    const char* routePath;
    const char* query;
  } cases[] = {
      {"/abc", "/abc", "/abc", ""},
      {"/a%20b", "/a b", "/a b", ""},    // standard escape: decoded path routes
      {"/a%2Fb", "/a/b", "/a%2Fb", ""},  // escaped slash stays inside the segment
      {"/%61bc", "/abc", "/%61bc", ""},  // needless escape: raw path routes
      {"/a%2fb", "/a/b", "/a%2fb", ""},
      {"/x?password=a%20b", "/x", "/x", "password=a%20b"},
      {"http://example.test/raw/x?y=1", "/raw/x", "/raw/x", "y=1"},
      {"http://example.test", "", "/", ""},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto t = parseTarget("GET", c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->routePath, c.routePath) << c.target;
    EXPECT_EQ(t->rawQuery, c.query) << c.target;
  }
}

TEST(ParseTarget, RefusesMalformedTargets) {
  // Covers three broken escapes, a target with neither leading slash nor "://", and two control
  // characters.
  for (const char* bad : {"/a%", "/a%4", "/a%zz", "relative", "/a\x01", "/a\x7f"}) {
    EXPECT_FALSE(parseTarget("GET", bad)) << bad;
  }
  // This form returns before any splitting, leaving the other fields empty.
  auto connect = parseTarget("CONNECT", "example.test:443");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->routePath, "/");
}

}  // namespace
}  // namespace vorlane::http
