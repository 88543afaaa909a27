/*
 * Checks the base64 functions against fixed vectors, by round trips of pseudo-random bytes, and
 * with malformed texts that the decoder must refuse.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace vorlane::text {
namespace {

using A = Base64Alphabet;

TEST(Base64, KnownVectors) {
  // The last two rows cover special bytes: 0xFB 0xFF yields the values 62, 63 and 60, where the
  // alphabets differ, and the zero bytes need an explicit length because a plain literal would end
  // at the first.
  struct Case {
    std::string_view in;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg"},
      {"fo", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8", "-_8"},
      {std::string_view("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64EncodeUnpadded(c.in, A::kStandard), c.standard);
    EXPECT_EQ(base64EncodeUnpadded(c.in, A::kUrl), c.url);
    EXPECT_EQ(base64DecodeUnpadded(c.standard, A::kStandard), std::string(c.in));
    EXPECT_EQ(base64DecodeUnpadded(c.url, A::kUrl), std::string(c.in));
  }
}

TEST(Base64, RoundTripsEveryLength) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  // Lengths 0 to 69 reach each tail size of the encoder many times.
  for (size_t n = 0; n < 70; ++n) {
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    for (A a : {A::kStandard, A::kUrl}) {
      std::string text = base64EncodeUnpadded(data, a);
      EXPECT_EQ(text.size(), (4 * n + 2) / 3);
      EXPECT_EQ(base64DecodeUnpadded(text, a), data) << n;
    }
  }
}

// The text with a line break in the middle has 10 bytes, so it passes the length check and fails
// at byte 4.
TEST(Base64, DecodeIsStrict) {
  struct Case {
    const char* in;
    A alphabet;
  } cases[] = {
      {"Zg==", A::kStandard},      {"Zg=", A::kStandard},
      {"Zm9vYg==", A::kStandard},  {"Z", A::kStandard},
      {"Zm9vY", A::kStandard},                             // length 1 mod 4
      {"Zh", A::kStandard},        {"Zm9", A::kStandard},  // unused bits not zero
      {"Zm9v\n", A::kStandard},    {" Zm9v", A::kStandard},
      {"Zm9v YmFy", A::kStandard}, {"Zm9v\r\nYmFy", A::kStandard},
      {"-_8", A::kStandard},       {"+/8", A::kUrl},
      {"Zm9v*", A::kStandard},     {"Zm\xc3\xa9v", A::kStandard},
  };
  for (const auto& c : cases) {
    auto got = base64DecodeUnpadded(c.in, c.alphabet);
    EXPECT_FALSE(got.has_value()) << c.in;
    // EXPECT_FALSE does not stop the test, and error() may only be called when there is no value.
    if (!got) {
      EXPECT_EQ(got.error().kind, Error::Kind::kInvalid);
    }
  }
  // Kept out of the table because a const char* would end at the NUL; here the NUL counts as a
  // fifth byte.
  EXPECT_FALSE(base64DecodeUnpadded(std::string_view("Zm9v\0", 5), A::kStandard));
}

}  // namespace
}  // namespace vorlane::text
