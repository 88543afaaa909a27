#include "web/burn_form.h"

#include <gtest/gtest.h>

#include <string>

#include "service/unlock_cookie.h"

namespace vorlane {
namespace {

constexpr int64_t kNow = 1'700'000'000;

// A token opens only the paste and the browser (nonce) it was made for, until it expires; it is
// never an unlock proof, nor an unlock proof a token.
TEST(OpenToken, HoldsOnlyForItsPasteNonceAndHour) {
  ASSERT_TRUE(initUnlockKey().has_value());
  auto nonce = newOpenNonce(), other = newOpenNonce();
  ASSERT_TRUE(nonce && other);
  EXPECT_TRUE(isOpenNonce(*nonce));
  EXPECT_NE(*nonce, *other);
  const std::string token = openToken("abc123", *nonce, kNow);
  const std::string noNonce = openToken("abc123", "", kNow);
  const std::string proof = unlockProof("abc123", kNow + 60);
  std::string forged = token;
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct Case {
    std::string_view id, nonce, token;
    int64_t at;
    bool opens;
  } cases[] = {
      {"abc123", *nonce, token, kNow, true},
      {"abc123", *nonce, token, kNow + kOpenFormSeconds, true},
      {"abc123", *nonce, token, kNow + kOpenFormSeconds + 1, false},
      {"abc124", *nonce, token, kNow, false},
      {"abc123", *other, token, kNow, false},
      {"abc123", *nonce, forged, kNow, false},
      {"abc123", *nonce, "", kNow, false},
      {"abc123", "", noNonce, kNow, false},  // no nonce, no form
      {"abc123", *nonce, proof, kNow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOpenToken(c.id, c.nonce, c.token, c.at), c.opens)
        << c.id << " " << c.nonce << " " << c.token << " " << c.at;
  }
  EXPECT_FALSE(isUnlockProof("abc123", token, kNow));
}

TEST(OpenCookie, StrictHttpOnlyAndClearedByName) {
  EXPECT_EQ(openSetCookie("abc123", "00ff"),
            "bn_abc123=00ff; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");
  EXPECT_EQ(openClearCookie("abc123"), "bn_abc123=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  for (std::string_view bad :
       {"", "00FF00ff00ff00ff00ff00ff00ff00ff", "00ff", "g0ff00ff00ff00ff00ff00ff00ff00ff"}) {
    EXPECT_FALSE(isOpenNonce(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorlane
