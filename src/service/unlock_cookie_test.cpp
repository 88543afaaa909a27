#include "service/unlock_cookie.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace vorlane {
namespace {

constexpr int64_t kAt = 1'700'003'600;

TEST(UnlockProof, ExpiryThenAKeyedHexHmacOfIdAndExpiry) {
  ASSERT_TRUE(initUnlockKey().has_value());
  std::string a = unlockProof("abc123", kAt);
  ASSERT_TRUE(a.starts_with("1700003600."));
  std::string mac = a.substr(11);
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(unlockProof("abc123", kAt), a);
  EXPECT_NE(unlockProof("abc124", kAt), a);
  EXPECT_NE(unlockProof("abc123", kAt + 1).substr(11), mac);
  // Not a bare digest of the id and expiry: a key goes in.
  unsigned char md[32];
  unsigned int n = 0;
  std::string msg = "abc123\n1700003600";
  EVP_Digest(msg.data(), msg.size(), md, &n, EVP_sha256(), nullptr);
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_NE(mac, std::string(hex, 64));
}

TEST(UnlockProof, OnlyTheExactUnexpiredProofOpens) {
  std::string good = unlockProof("abc123", kAt);
  std::string mac = good.substr(11);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // A proof of the old form (the MAC alone), a stretched expiry under the same MAC, another
  // paste's proof, other spellings of the same expiry.
  for (std::string bad :
       {std::string("1"), std::string(""), mac, good.substr(0, good.size() - 1), good + "0",
        upper == good ? good + "x" : upper, unlockProof("abc124", kAt), "1700007200." + mac,
        "01700003600." + mac, "+1700003600." + mac, "." + mac}) {
    EXPECT_FALSE(isUnlockProof("abc123", bad, kAt - 10)) << bad;
  }
  EXPECT_TRUE(isUnlockProof("abc123", good, kAt - 3600));
  EXPECT_TRUE(isUnlockProof("abc123", good, kAt));  // valid through its last second
  EXPECT_FALSE(isUnlockProof("abc123", good, kAt + 1));
}

std::string hexKey(char fill) { return std::string(64, fill); }

// The MAC part of a proof of `id` until `expiresAt` made with the key of 32 bytes `fill`.
std::string proofUnder(char fill, std::string_view id, int64_t expiresAt) {
  unsigned char key[32];
  for (unsigned char& b : key) b = static_cast<unsigned char>((fill - '0') * 0x11);
  const std::string expiry = std::to_string(expiresAt);
  const std::string msg = std::string(id) + "\n" + expiry;
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &n);
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  return expiry + "." + std::string(hex, 64);
}

std::string proofOf(const std::string& setCookie) {
  const size_t eq = setCookie.find('='), semi = setCookie.find(';');
  return setCookie.substr(eq + 1, semi - eq - 1);
}

// A database's keys as rotations leave them: cookies made before a rotation keep opening, new
// ones are signed with the new key once it is read, and the keys are read again when a cookie
// matches neither (at most once a second) and a minute after the last read in any case.
TEST(UnlockKeys, RotationKeepsOldCookiesAndIsTakenUp) {
  StoredUnlockKeys stored{hexKey('1'), std::nullopt};
  int reads = 0;
  bool failing = false;
  auto source = [&]() -> std::expected<StoredUnlockKeys, Error> {
    ++reads;
    if (failing) return std::unexpected(Error::database("down"));
    return stored;
  };
  int64_t t = 1'700'000'000;
  ASSERT_TRUE(useUnlockKeySource(source, t));
  const std::string before = proofOf(unlockSetCookie("abc123", t));
  EXPECT_EQ(before, proofUnder('1', "abc123", t + 3600));

  // Another process rotates: key 2 is current, key 1 the previous one.
  stored = {hexKey('2'), hexKey('1')};
  reads = 0;
  // A cookie of the new key matches neither key held: the keys are read at once, and it opens.
  const std::string fresh = proofUnder('2', "abc123", t + 3600);
  EXPECT_TRUE(isUnlockProof("abc123", fresh, t + 1));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(isUnlockProof("abc123", before, t + 1));  // the old key is the previous one
  EXPECT_EQ(proofOf(unlockSetCookie("abc123", t + 1)), proofUnder('2', "abc123", t + 3601));
  // Forged proofs cost one read a second at most.
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(isUnlockProof("abc123", proofUnder('9', "abc123", t + 3600), t + 1));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(isUnlockProof("abc123", proofUnder('9', "abc123", t + 3600), t + 2));
  EXPECT_EQ(reads, 2);
  // An expired proof asks for nothing.
  EXPECT_FALSE(isUnlockProof("abc123", proofUnder('9', "abc123", t), t + 3));
  EXPECT_EQ(reads, 2);

  // A second rotation ends the cookies of key 1; a process that saw no failing cookie takes key 3
  // up for new cookies a minute after its last read.
  stored = {hexKey('3'), hexKey('2')};
  EXPECT_EQ(proofOf(unlockSetCookie("abc123", t + 10)), proofUnder('2', "abc123", t + 3610));
  EXPECT_EQ(proofOf(unlockSetCookie("abc123", t + 63)), proofUnder('3', "abc123", t + 3663));
  EXPECT_FALSE(isUnlockProof("abc123", before, t + 64));
  EXPECT_TRUE(isUnlockProof("abc123", fresh, t + 64));

  // A source that fails keeps the keys held.
  failing = true;
  EXPECT_FALSE(isUnlockProof("abc123", proofUnder('4', "abc123", t + 3600), t + 200));
  EXPECT_TRUE(isUnlockProof("abc123", fresh, t + 200));
  EXPECT_EQ(proofOf(unlockSetCookie("abc123", t + 300)), proofUnder('3', "abc123", t + 3900));

  // A malformed key is refused from the start, keeping what is held.
  EXPECT_FALSE(useUnlockKeySource(
      []() -> std::expected<StoredUnlockKeys, Error> {
        return StoredUnlockKeys{"xyz", std::nullopt};
      },
      t));
  ASSERT_TRUE(useUnlockKeySource({}, t));
  EXPECT_TRUE(isUnlockProof("abc123", fresh, t + 400));
}

TEST(UnlockCookie, AttributesAndAnHourOfValidity) {
  const int64_t now = 1'700'000'000;
  EXPECT_EQ(unlockSetCookie("abc123", now), "pw_abc123=" + unlockProof("abc123", now + 3600) +
                                                "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
}

TEST(CookieValue, FirstMatchingCookieAcrossHeaderLines) {
  http::Headers h;
  h.add("Cookie", "a=1; pw_x=first ;pw_x=second");
  h.add("Cookie", "pw_y=\"quoted\"; pw_z=");
  EXPECT_EQ(cookieValue(h, "pw_x"), "first");
  EXPECT_EQ(cookieValue(h, "pw_y"), "quoted");
  EXPECT_EQ(cookieValue(h, "pw_z"), "");
  EXPECT_EQ(cookieValue(h, "a"), "1");
  EXPECT_EQ(cookieValue(h, "pw_"), std::nullopt);
  EXPECT_EQ(cookieValue(h, "PW_X"), std::nullopt);
  EXPECT_EQ(cookieValue(http::Headers(), "pw_x"), std::nullopt);
}

TEST(UnlockRedirectTarget, StaysOnThisSite) {
  struct Case {
    const char* next;
    const char* want;  // null: not followed
  } cases[] = {
      {"/abc?created=1&token=T", "/abc?created=1&token=T"},
      {"/", "/"},
      {"/a/./b/../c//d/", "/a/c/d/"},
      {"/a/..", "/"},
      {"/x?q=/../y", "/x?q=/../y"},
      {"/a b\xc3\xa9", "/a%20b%C3%A9"},
      {"/\t/evil.example", "/%09/evil.example"},
      {"/./\\evil.example", "/%5Cevil.example"},
      {"/.//evil.example", "/evil.example"},
      {"/../\\\\evil.example", "/%5C%5Cevil.example"},
      {"/\r\nSet-Cookie: x=1", "/%0D%0ASet-Cookie:%20x=1"},
      {"", nullptr},
      {"abc", nullptr},
      {"//evil.example", nullptr},
      {"/\\evil.example", nullptr},
      {"https://evil.example/", nullptr},
      {"javascript:alert(1)", nullptr},
  };
  for (const auto& c : cases) {
    auto got = unlockRedirectTarget(c.next);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.next;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.next;
    }
  }
}

}  // namespace
}  // namespace vorlane
