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
      {"\xe1\x9a\x80"
       "a"
       "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f",
       "a"},  // U+1680, U+200A, U+202F, U+205F
      {"\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a"},               // the byte-order mark is not white space
      {" \xff ", "\xff"},  // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(isBlank(" \n\xc2\xa0"));
  EXPECT_FALSE(isBlank(" . "));
}

TEST(Space, TrimsTheAsciiBytesTheCallerNames) {
  EXPECT_EQ(trimSpacesAndTabs(" \t a b\t \t"), "a b");
  EXPECT_EQ(trimSpacesAndTabs("\r\na\n"), "\r\na\n");
  EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
  EXPECT_EQ(trimBytes("\v\fx\r\n", [](char c) { return c == '\v' || c == '\f' || c == '\r'; }),
            "x\r\n");
}

}  // namespace
}  // namespace vorlane::text
