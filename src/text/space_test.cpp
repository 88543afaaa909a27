#include "text/space.h"

#include <gtest/gtest.h>

namespace vorlane::text {
namespace {

TEST(Space, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0 x \xe3\x80\x80", "x"},  // U+0085, U+00A0, U+3000
      {"\xe2\x80\x8b x", "\xe2\x80\x8b x"},      // U+200B is not white space
      {"\xe2\x80\xa8"
       "a b"
       "\xe2\x80\xa9",
       "a b"},
      {"\xa0 x", "\xa0 x"},  // a lone byte, not U+00A0
      {"x \xc2", "x \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(isBlank(" \n\xc2\xa0"));
  EXPECT_FALSE(isBlank(" . "));
}

}  // namespace
}  // namespace vorlane::text
