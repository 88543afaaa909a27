/*
 * Checks the shape and freshness of generated tokens, the stored digest form against a known
 * SHA-256 value, and the comparison over a table of stored and presented pairs in both the digest
 * and the plain form.
 */
#include "storage/deletion_token.h"

#include <gtest/gtest.h>

#include <set>

#include "text/base64.h"

namespace vorlane {
namespace {

TEST(GenDeletionToken, ShapeAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = genDeletionToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << t;
    auto raw = text::base64DecodeUnpadded(t, text::Base64Alphabet::kUrl);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 24u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(DeletionTokenDigest, Sha256Hex) {
  EXPECT_EQ(deletionTokenDigest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 7 is the length of the "sha256:" prefix, 64 that of the hex digest.
  EXPECT_EQ(deletionTokenDigest(genDeletionToken())->size(), 7u + 64u);
}

TEST(DeletionTokenEqual, DigestAndLegacyForms) {
  const std::string token = "q3X_-9aBcDeFgHiJkLmNoPqRsTuVwXyZ";
  const std::string digest = deletionTokenDigest(token).value();
  // Differs from the token in its last character only, Z against Y, so a comparison that stopped
  // early would wrongly accept it.
  std::string lastDiffers = token;
  lastDiffers.back() = 'Y';
  std::string upperDigest = digest;
  // Starts after the 7-character prefix, which must stay lower-case for the value to be taken as a
  // digest at all; only the hex letters change, and the comparison is case-sensitive.
  for (size_t i = 7; i < upperDigest.size(); ++i) upperDigest[i] = std::toupper(upperDigest[i]);
  struct Case {
    std::string stored, given;
    bool want;
  } cases[] = {
      {digest, token, true},
      {digest, lastDiffers, false},
      {digest, token + "x", false},
      {digest, token.substr(1), false},
      {digest, "", false},
      {digest, digest, false},  // the stored digest is not itself a token
      {digest.substr(0, digest.size() - 1), token, false},
      {digest + "0", token, false},
      {"sha256:", token, false},
      {upperDigest, token, false},
      // Plain tokens from older rows.
      {token, token, true},
      {token, lastDiffers, false},
      {token, token.substr(0, 31), false},
      {token, token + "x", false},
      {token, "", false},
      {"", token, false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deletionTokenEqual(c.stored, c.given), c.want) << c.stored << " / " << c.given;
  }
}

}  // namespace
}  // namespace vorlane
