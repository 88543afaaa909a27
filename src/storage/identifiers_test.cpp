#include "storage/identifiers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <random>
#include <string>

namespace vorlane {
namespace {

TEST(GenSlug, LengthAndAlphabet) {
  EXPECT_EQ(genSlug(0), "");
  for (size_t n : {1, 6, 8, 64}) {
    std::string s = genSlug(n);
    ASSERT_EQ(s.size(), n);
    for (char c : s) EXPECT_NE(slugAlphabet.find(c), std::string_view::npos) << s;
  }
}

// Plain remainder: "2"-"9" each with probability 9/256, the other 23 characters 8/256. The
// sample is large enough that the bound below fails by chance with a probability far below 1e-9,
// while a uniform generator (rejection sampling) would exceed it many times over.
TEST(GenSlug, DistributionIsByteModulo31) {
  constexpr size_t kDraws = 40;
  constexpr size_t kLength = 8192;
  std::array<double, 31> count{};
  for (size_t i = 0; i < kDraws; ++i) {
    // The position of a character in the alphabet is the remainder it was made from, so the counts
    // are indexed by byte % 31.
    for (char c : genSlug(kLength)) ++count[slugAlphabet.find(c)];
  }
  const double total = double{kDraws * kLength};
  double chiBiased = 0, chiUniform = 0;
  for (size_t k = 0; k < count.size(); ++k) {
    // 256 = 8 * 31 + 8, so remainders 0 to 7 come from nine byte values and the rest from eight.
    // With 327680 characters that means 11520 expected for each of the first eight and 10240 for
    // the others, against about 10570 if all were equal.
    double biased = total * (k < 8 ? 9.0 : 8.0) / 256;
    double uniform = total / 31;
    chiBiased += (count[k] - biased) * (count[k] - biased) / biased;
    chiUniform += (count[k] - uniform) * (count[k] - uniform) / uniform;
  }
  // 30 degrees of freedom: mean 30, standard deviation about 7.7.
  EXPECT_LT(chiBiased, 110) << "counts do not follow byte % 31";
  // With the expected skew this sum comes to about 920 before sampling noise, well above the
  // bound, while truly uniform counts would stay near 30.
  EXPECT_GT(chiUniform, 500) << "counts look uniform: not plain remainder";
}

TEST(ValidateCustomSlug, Table) {
  const std::string invalid = errInvalidSlug.message;
  const std::string reserved = errReservedSlug.message;
  struct Case {
    std::string slug;
    std::string want;  // empty: accepted
  } cases[] = {
      {"a", ""},
      {"7", ""},
      {"My-Slug_2", ""},
      {"a-", ""},
      {"a_", ""},
      {"0--__", ""},
      {std::string(64, 'x'), ""},
      {"historyx", ""},
      {"api2", ""},
      {"", invalid},
      {std::string(65, 'x'), invalid},
      {"-a", invalid},
      {"_a", invalid},
      {"a.b", invalid},
      {"a b", invalid},
      {" a", invalid},
      {"a\n", invalid},
      {"a\r", invalid},
      {"caf\xc3\xa9", invalid},
      {"\xc3\xa9t\xc3\xa9", invalid},
      {"a\xff", invalid},
      {std::string("a\0b", 3), invalid},
      {"a/b", invalid},
      {"a%20", invalid},
      {"favicon.ico", invalid},  // the dot fails first
      {"history", reserved},
      {"History", reserved},
      {"ADMIN", reserved},
      {"api", reserved},
      {"Settings", reserved},
      {"cAnS", reserved},
      {"Mine", reserved},  // the pages of what a browser made
      {"delete", reserved},
  };
  for (const auto& c : cases) {
    auto got = ValidateCustomSlug(c.slug);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.slug;
    } else {
      ASSERT_FALSE(got.has_value()) << c.slug;
      EXPECT_EQ(got.error().message, c.want) << c.slug;
      EXPECT_EQ(got.error().kind, Error::Kind::kInvalid);
    }
  }
  for (std::string_view name : reservedSlugs) {
    if (name == "favicon.ico") continue;
    EXPECT_EQ(ValidateCustomSlug(name), std::unexpected(errReservedSlug)) << name;
  }
}

// The pattern checked against an obvious hand-written rule on random short texts over an
// alphabet that mixes allowed, forbidden, multi-byte and line-break characters.
TEST(ValidateCustomSlug, AgreesWithPlainRule) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto plain = [&](const std::string& s) {
    if (s.empty() || s.size() > 64 || !alnum(s[0])) return false;
    for (char c : s) {
      if (!alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
  };
  const std::string pieces[] = {"a", "Z", "0", "9", "-", "_", ".", " ", "\n", "\xc3\xa9", "$"};
  // The fixed seed makes every run test the same texts.
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // About one text in eight has 60 to 67 pieces, around the limit of 64; the others have 0 to 5,
    // which includes the empty text. The accented piece is two bytes, and the limit counts bytes.
    size_t n = rng() % 8 == 0 ? 60 + rng() % 8 : rng() % 6;
    for (size_t k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(ValidateCustomSlug(s).has_value(), plain(s)) << s;
  }
}

// A name a path may carry is looked up only when some stored record could have it: every
// generated id and every custom slug the rules accept (reserved ones too: "assets" can be a
// generated id), nothing else.
TEST(PathNames, ExactlyWhatCouldBeStored) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(couldNamePaste(genSlug(6)));
    EXPECT_TRUE(couldNameCan(genSlug(8)));
  }
  const std::string longest(64, 'x');
  for (std::string_view ok : {std::string_view("a"), std::string_view("My-Slug_2"),
                              std::string_view("assets"), std::string_view(longest)}) {
    EXPECT_TRUE(couldNamePaste(ok)) << ok;
  }
  const std::string tooLong(65, 'x');
  for (std::string_view bad :
       {std::string_view(""), std::string_view("ab\0cd", 5), std::string_view("abc\xff"),
        std::string_view("caf\xc3\xa9"), std::string_view("-abc"), std::string_view("a.b"),
        std::string_view("a b"), std::string_view("abc\n"), std::string_view(tooLong)}) {
    EXPECT_FALSE(couldNamePaste(bad)) << bad;
  }
  for (std::string_view bad :
       {"abcdefg", "abcdefghj", "abcdefgi", "ABCDEFGH", "abcdef0h", "abc-efgh"}) {
    EXPECT_FALSE(couldNameCan(bad)) << bad;
  }
  EXPECT_FALSE(couldNameCan(std::string_view("abcd\0fgh", 8)));
  EXPECT_TRUE(couldNameCan("23456789"));
}

TEST(Errors, FixedMessages) {
  EXPECT_EQ(errSlugTaken, Error::invalid("that slug is already taken"));
  EXPECT_EQ(errReservedSlug.message, "that slug is reserved");
  EXPECT_EQ(errInvalidSlug.message,
            "custom slug must be 1-64 chars: letters, digits, dash, underscore; must start with "
            "letter or digit");
}

}  // namespace
}  // namespace vorlane
