#include "service/rate_limit.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, BurstThenSteadyRefill) {
  FakeClock c;
  limiter l(c);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("k", 1, 5)) << i;
  EXPECT_FALSE(l.allow("k", 1, 5));
  c.advance(400ms);
  EXPECT_FALSE(l.allow("k", 1, 5));  // 0.4 tokens
  c.advance(600ms);
  EXPECT_TRUE(l.allow("k", 1, 5));  // exactly 1.0
  EXPECT_FALSE(l.allow("k", 1, 5));
}

TEST(Limiter, RefusalsNeitherCostNorDelay) {
  FakeClock a, b;
  limiter withRefusals(a), without(b);
  for (int i = 0; i < 5; ++i) {
    withRefusals.allow("k", 1, 5);
    without.allow("k", 1, 5);
  }
  // Quarter seconds add up exactly in binary floating point.
  for (int step = 0; step < 4; ++step) {
    a.advance(250ms);
    b.advance(250ms);
    EXPECT_EQ(withRefusals.allow("k", 1, 5), step == 3) << step;
  }
  EXPECT_TRUE(without.allow("k", 1, 5));
}

TEST(Limiter, KeysAreIndependentAndKeepTheirCreationRate) {
  FakeClock c;
  limiter l(c);
  for (int i = 0; i < 5; ++i) l.allow("a", 1, 5);
  EXPECT_FALSE(l.allow("a", 1, 5));
  EXPECT_TRUE(l.allow("b", 1, 5));
  // Later calls with other parameters do not change an existing bucket.
  EXPECT_FALSE(l.allow("a", 100, 100));
}

TEST(Limiter, PruningKeepsMemoryBoundedAndChangesNoAnswer) {
  FakeClock c;
  limiter l(c);
  EXPECT_TRUE(l.allow("busy", 1.0 / 12, 5));
  for (int i = 0; i < 4; ++i) l.allow("busy", 1.0 / 12, 5);
  EXPECT_FALSE(l.allow("busy", 1.0 / 12, 5));
  for (int i = 0; i < 100000; ++i) {
    c.advance(1ms);
    l.allow("client" + std::to_string(i), 1, 5);
  }
  EXPECT_LT(l.size(), 20000u);
  // 100 s have passed: "busy" refilled 8.3 tokens, capped at 5, whether or not it was pruned.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.allow("busy", 1.0 / 12, 5)) << i;
  EXPECT_FALSE(l.allow("busy", 1.0 / 12, 5));
}

http::Request from(const char* remote) {
  http::Request r;
  r.remoteAddr = remote;
  return r;
}

TEST(Limiter, WaitTellsWhenTheNextTokenComesAndTakesNothing) {
  FakeClock c;
  limiter l(c);
  EXPECT_EQ(l.wait("k"), 0);  // never used: full
  EXPECT_EQ(l.size(), 0u);    // and still not created
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(l.allow("k", 0.5, 2));
  EXPECT_DOUBLE_EQ(l.wait("k"), 2.0);
  c.advance(1500ms);
  EXPECT_DOUBLE_EQ(l.wait("k"), 0.5);
  c.advance(500ms);
  EXPECT_EQ(l.wait("k"), 0);
  EXPECT_TRUE(l.allow("k", 0.5, 2));
}

// Wrong passwords are charged per record and client and per record over all clients; right ones
// and the waits themselves cost nothing.
TEST(PasswordLimits, PerClientAndPerRecordAcrossClients) {
  FakeClock c;
  LimitSettings s;
  s.password = RatePolicy::perMinute(2);
  s.recordPassword = RatePolicy::perMinute(3);
  limiter l(c, {}, s);
  auto a = from("10.0.0.1:1"), b = from("10.0.0.2:1"), d = from("10.0.0.3:1");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(passwordWait(l, "rec", a)) << "waits are free";
  chargeWrongPassword(l, "rec", a);
  chargeWrongPassword(l, "rec", a);
  EXPECT_EQ(passwordWait(l, "rec", a), 30);   // the client's bucket: one token per 30 s
  EXPECT_FALSE(passwordWait(l, "rec", b));    // another client still may
  EXPECT_FALSE(passwordWait(l, "other", a));  // and so may this one on another record
  chargeWrongPassword(l, "rec", b);
  EXPECT_EQ(passwordWait(l, "rec", d), 20);  // three wrong ones spent the record's bucket
  // The form charges the client for every post itself and asks only about the record.
  EXPECT_EQ(passwordWait(l, "rec", d, true), 20);
  c.advance(20s);
  EXPECT_FALSE(passwordWait(l, "rec", d));
  auto left = passwordWait(l, "rec", a);  // a third of a token still missing: 10 s, rounded up
  ASSERT_TRUE(left);
  EXPECT_GE(*left, 10);
  EXPECT_LE(*left, 11);
}

TEST(MissLimits, ChargedOnlyForMissesButCheckedForEveryLookup) {
  FakeClock c;
  LimitSettings s;
  s.miss = RatePolicy::perMinute(3);
  limiter l(c, {}, s);
  auto a = from("10.0.0.1:1"), b = from("[::1]:2");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(lookupWait(l, a)) << i;
    chargeMiss(l, a);
  }
  EXPECT_EQ(lookupWait(l, a), 20);
  EXPECT_FALSE(lookupWait(l, b));
  c.advance(19500ms);
  EXPECT_EQ(lookupWait(l, a), 1);  // rounded up, never 0 while refused
  c.advance(500ms);
  EXPECT_FALSE(lookupWait(l, a));
  // Refilled completely, the client's bucket is dropped on its next lookup.
  c.advance(60s);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_FALSE(lookupWait(l, a));
  EXPECT_EQ(l.size(), 0u);
}

TEST(CanLimits, OwnBucketPerClient) {
  FakeClock c;
  LimitSettings s;
  s.can = RatePolicy::perMinute(2);
  limiter l(c, {}, s);
  auto a = from("10.0.0.1:1");
  EXPECT_TRUE(rateLimitCan(l, a));
  EXPECT_TRUE(rateLimitCan(l, a));
  EXPECT_FALSE(rateLimitCan(l, a));
  EXPECT_TRUE(rateLimitCreate(l, a));  // paste creation is another bucket
  EXPECT_TRUE(rateLimitCan(l, from("10.0.0.2:1")));
  c.advance(30s);
  EXPECT_TRUE(rateLimitCan(l, a));
}

TEST(CanLimits, AnIPv6ClientCountsByItsSlash64) {
  FakeClock c;
  LimitSettings s;
  s.can = RatePolicy::perMinute(2);
  limiter l(c, {}, s);
  EXPECT_TRUE(rateLimitCan(l, from("[2001:db8:1:2::1]:1")));
  EXPECT_TRUE(rateLimitCan(l, from("[2001:db8:1:2:ffff::9]:1")));
  // Another address of the same /64 finds the bucket spent; the next /64 has its own.
  EXPECT_FALSE(rateLimitCan(l, from("[2001:db8:1:2:abcd::]:1")));
  EXPECT_TRUE(rateLimitCan(l, from("[2001:db8:1:3::1]:1")));
  // IPv4 addresses stay single, mapped ones included.
  EXPECT_TRUE(rateLimitCan(l, from("10.0.0.1:1")));
  EXPECT_TRUE(rateLimitCan(l, from("10.0.0.1:2")));
  EXPECT_FALSE(rateLimitCan(l, from("[::ffff:10.0.0.1]:1")));
  EXPECT_TRUE(rateLimitCan(l, from("10.0.0.2:1")));
}

TEST(ClientIP, DropsThePortKeepsBrackets) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:5000", "[::1]"},
      {"[2001:db8::1]:80", "[2001:db8::1]"},
      {"noport", "noport"},
      {":5000", ":5000"},
      {"", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(clientIP(r), c.want) << c.remote;
  }
}

TEST(Limiter, TrustedProxyClientsGetBucketsOfTheirOwn) {
  FakeClock c;
  auto trusted = http::TrustedProxies::parse("127.0.0.1");
  ASSERT_TRUE(trusted.has_value());
  limiter behindProxy(c, *trusted), direct(c);
  auto via = [](const char* remote, const char* xff) {
    http::Request r;
    r.remoteAddr = remote;
    if (*xff) r.headers.add("X-Forwarded-For", xff);
    return r;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(rateLimitCreate(behindProxy, via("127.0.0.1:1000", "1.2.3.4")));
    EXPECT_TRUE(rateLimitCreate(direct, via("127.0.0.1:1000", "1.2.3.4")));
  }
  EXPECT_FALSE(rateLimitCreate(behindProxy, via("127.0.0.1:1001", "1.2.3.4")));
  EXPECT_TRUE(rateLimitCreate(behindProxy, via("127.0.0.1:1001", "5.6.7.8")));
  EXPECT_TRUE(rateLimitGuess(behindProxy, via("127.0.0.1:1001", "1.2.3.4")));
  EXPECT_TRUE(rateLimitUnlock(behindProxy, "abc123", via("127.0.0.1:1001", "1.2.3.4")));
  // Without a trusted set the header changes nothing: all share the peer's bucket.
  EXPECT_FALSE(rateLimitCreate(direct, via("127.0.0.1:1001", "5.6.7.8")));
}

}  // namespace
}  // namespace vorlane
