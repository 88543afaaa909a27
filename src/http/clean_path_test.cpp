/*
 * Runs cleanPath over a table of inputs and expected paths, from empty text to ".." above the
 * root.
 */
#include "http/clean_path.h"

#include <gtest/gtest.h>

namespace vorlane::http {
namespace {

TEST(CleanPath, LexicalRules) {
  // Only whole dot segments are special: "..b" and "c." stay, and a backslash separates nothing.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},
      {"/a/b", "/a/b"},   {"/a/b/", "/a/b"},    {"a/b", "/a/b"},
      {"/a//b", "/a/b"},  {"/./a/./b/.", "/a/b"}, {"/a/../b", "/b"},
      {"/../../a", "/a"}, {"/a/b/../..", "/"},  {"/a/..b/c.", "/a/..b/c."},
      {"/a\\b/../c", "/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorlane::http
