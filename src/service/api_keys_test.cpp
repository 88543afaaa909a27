#include "service/api_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "service/handler_test_support.h"

namespace vorlane {
namespace {

using testing::Call;
using testing::HandlerBench;

http::Request withAuthorization(std::optional<std::string> value) {
  http::Request r;
  r.remoteAddr = "127.0.0.1:5000";
  if (value) r.headers.add("Authorization", *value);
  return r;
}

TEST(ApiKeys, BearerKeyReadsOnlyTheBearerScheme) {
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> key;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"Bearer vk_abc", "vk_abc"},
      {"bearer   vk_abc  ", "vk_abc"},
      {"BEARER\tvk_abc", "vk_abc"},
      {"Bearer", ""},
      {"Bearervk_abc", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const http::Request r = withAuthorization(c.header);
    auto got = bearerKey(r);
    ASSERT_EQ(got.has_value(), c.key.has_value()) << c.header.value_or("(none)");
    if (got) {
      EXPECT_EQ(*got, *c.key) << *c.header;
    }
  }
}

TEST(ApiKeys, KeysAreFreshPrefixedAndStoredOnlyAsDigests) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string key = genApiKey();
    ASSERT_EQ(key.size(), kApiKeyLength);
    ASSERT_TRUE(key.starts_with("vk_"));
    for (char c : key.substr(3)) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << key;
    }
    seen.insert(key);
    auto digest = apiKeyDigest(key);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size(), 7u + 64u);
    EXPECT_TRUE(digest->starts_with("sha256:"));
    EXPECT_EQ(digest->find(key.substr(3)), std::string::npos);
  }
  EXPECT_EQ(seen.size(), 100u);
}

class KeysBench : public ::testing::Test {
 protected:
  // Adds a key to the store and returns it.
  std::string add(const std::string& name, std::optional<int64_t> rate = std::nullopt,
                  std::optional<int64_t> quota = std::nullopt) {
    const std::string key = genApiKey();
    ApiKeyRow row;
    row.Name = name;
    row.Digest = *apiKeyDigest(key);
    row.CreatedAt = bench.clock.unixSeconds();
    row.RatePerMinute = rate;
    row.QuotaBytes = quota;
    EXPECT_EQ(bench.store->addApiKey(row), true);
    return key;
  }
  std::expected<std::optional<ApiKeyRow>, CreateRefusal> admit(ApiKeys& keys,
                                                               const std::string& key) {
    return keys.admit(withAuthorization("Bearer " + key));
  }

  HandlerBench bench;
};

TEST_F(KeysBench, AKeyIsReadAgainOnceItsCachedCopyIsASecondOld) {
  ASSERT_TRUE(bench.store);
  ApiKeys keys(*bench.store, bench.limits, bench.clock, CreateAccess::kKey);
  const std::string key = add("team");
  ASSERT_TRUE(admit(keys, key));
  ASSERT_EQ(bench.store->revokeApiKey("team", bench.clock.unixSeconds()), true);
  // Still held: the revocation shows once the entry is a second old, not before.
  bench.clock.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(admit(keys, key));
  bench.clock.advance(std::chrono::milliseconds(1));
  auto refused = admit(keys, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message, "this API key was revoked");

  // An unknown digest is cached as unknown for as long: a key added meanwhile works a second on.
  const std::string later = genApiKey();
  EXPECT_FALSE(admit(keys, later));
  ApiKeyRow row;
  row.Name = "later";
  row.Digest = *apiKeyDigest(later);
  ASSERT_EQ(bench.store->addApiKey(row), true);
  bench.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(admit(keys, later));
}

TEST_F(KeysBench, OpenAccessAdmitsNoKeyButStillChecksOnePresented) {
  ASSERT_TRUE(bench.store);
  ApiKeys open(*bench.store, bench.limits, bench.clock, CreateAccess::kOpen);
  ApiKeys keyed(*bench.store, bench.limits, bench.clock, CreateAccess::kKey);
  auto none = open.admit(withAuthorization(std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = keyed.admit(withAuthorization(std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 401);
  for (const char* bad :
       {"", "vk_", "not-even-prefixed", "vk_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    auto refused = admit(open, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().status, 401) << bad;
    EXPECT_EQ(refused.error().message, "invalid API key") << bad;
  }
  const std::string key = add("known");
  auto known = admit(open, key);
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->Name, "known");
}

TEST_F(KeysBench, RateIsPerKeyAndItsRetryAfterIsTheWaitForTheNextToken) {
  ASSERT_TRUE(bench.store);
  ApiKeys keys(*bench.store, bench.limits, bench.clock, CreateAccess::kKey);
  const std::string two = add("two", 2);
  const std::string other = add("other", 2);
  EXPECT_TRUE(admit(keys, two));
  EXPECT_TRUE(admit(keys, two));
  auto refused = admit(keys, two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().retryAfter, 30);
  // Another key has its own bucket.
  EXPECT_TRUE(admit(keys, other));
  bench.clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(admit(keys, two));
}

TEST_F(KeysBench, QuotaHoldsForTheUtcDayAndRefundsGiveBytesBack) {
  ASSERT_TRUE(bench.store);
  // 2023-11-14T22:13:20Z: 6,400 seconds before the next UTC day.
  bench.clock.set(1'700'000'000);
  ApiKeys keys(*bench.store, bench.limits, bench.clock, CreateAccess::kKey);
  add("small", std::nullopt, 10);
  auto listed = bench.store->listApiKeys();
  ASSERT_TRUE(listed && listed->size() == 1);
  const ApiKeyRow& k = listed->front();

  EXPECT_FALSE(keys.chargeBytes(k, 6));
  auto over = keys.chargeBytes(k, 5);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 429);
  EXPECT_EQ(over->retryAfter, 6400);
  EXPECT_FALSE(keys.chargeBytes(k, 4));
  keys.refundBytes(k, 4);
  EXPECT_FALSE(keys.chargeBytes(k, 4));
  EXPECT_TRUE(keys.chargeBytes(k, 1));
  // More than the whole quota never fits, even on a fresh day.
  bench.clock.advance(std::chrono::seconds(6400));
  EXPECT_TRUE(keys.chargeBytes(k, 11));
  EXPECT_FALSE(keys.chargeBytes(k, 10));
}

TEST_F(KeysBench, CreatesAreCountedByNameAndTheLastUseWrittenAMinuteApart) {
  ASSERT_TRUE(bench.store);
  ApiKeys keys(*bench.store, bench.limits, bench.clock, CreateAccess::kKey);
  add("a");
  add("b");
  auto listed = bench.store->listApiKeys();
  ASSERT_TRUE(listed && listed->size() == 2);
  const int64_t start = bench.clock.unixSeconds();
  keys.created((*listed)[0]);
  bench.clock.advance(std::chrono::seconds(30));
  keys.created((*listed)[0]);
  keys.created((*listed)[1]);
  using Counts = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(keys.createsByKey(), (Counts{{"a", 2}, {"b", 1}}));
  auto after = bench.store->listApiKeys();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].LastUsedAt, start);
  EXPECT_EQ((*after)[1].LastUsedAt, start + 30);
}

}  // namespace
}  // namespace vorlane
