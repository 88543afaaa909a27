#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane::text {
namespace {

// The byte-by-byte walk the fast check must agree with.
bool wellFormedByteByByte(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST(Utf8, WellFormedAgreesWithTheByteWiseWalkAtEveryOffset) {
  const std::string inserts[] = {
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",  // two, three, four bytes
      "\x80",
      "\xC0\xAF",
      "\xED\xA0\x80",  // stray, overlong, surrogate
      "\xF4\x90\x80\x80",
      "\xE2\x82",
      "\xFF",  // beyond U+10FFFF, cut, never
  };
  for (const std::string& insert : inserts) {
    // Before, inside and after a block of sixteen, and cut off by the end.
    for (size_t at = 0; at <= 40; ++at) {
      std::string s(40, 'a');
      s.insert(at, insert);
      EXPECT_EQ(isWellFormedUtf8(s), wellFormedByteByByte(s)) << at;
      const std::string cut = s.substr(0, at + insert.size() - 1);
      EXPECT_EQ(isWellFormedUtf8(cut), wellFormedByteByByte(cut)) << at;
    }
  }
  EXPECT_TRUE(isWellFormedUtf8(""));
  EXPECT_TRUE(isWellFormedUtf8(std::string(1000, 'x') + "\xE2\x82\xAC"));
  EXPECT_FALSE(isWellFormedUtf8(std::string(1000, 'x') + "\xE2\x82"));
}

}  // namespace
}  // namespace vorlane::text
