#include "storage/password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorlane {
namespace {

// Cheap parameters for cases whose outcome does not depend on the cost.
constexpr Argon2Params kCheap{256, 1, 1};

// libargon2's own verifier, used as the reference for what we write.
bool referenceVerifies(const std::string& encoded, std::string_view pw) {
  return argon2id_verify(encoded.c_str(), pw.data(), pw.size()) == ARGON2_OK;
}

TEST(Password, DefaultHashesDifferAndVerify) {
  auto a = hashPassword("correct horse");
  auto b = hashPassword("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& h : {*a, *b}) {
    EXPECT_EQ(h.size(), 97u);
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=65536,t=1,p=4$")) << h;
    EXPECT_TRUE(checkPassword(h, "correct horse"));
    EXPECT_TRUE(referenceVerifies(h, "correct horse"));
  }
  EXPECT_FALSE(checkPassword(*a, "Correct horse"));
  EXPECT_FALSE(checkPassword(*a, "correct horse "));
}

TEST(Password, StoredParametersAreUsed) {
  auto h = argon2idHashWith("pw", {32768, 2, 2});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=32768,t=2,p=2$")) << *h;
  EXPECT_TRUE(checkPassword(*h, "pw"));
  EXPECT_TRUE(referenceVerifies(*h, "pw"));
  EXPECT_FALSE(checkPassword(*h, "pW"));
}

TEST(Password, VerifiesHashesOfTheReferenceEncoder) {
  char encoded[128];
  ASSERT_EQ(
      argon2id_hash_encoded(2, 256, 1, "password", 8, "somesalt", 8, 32, encoded, sizeof encoded),
      ARGON2_OK);
  EXPECT_TRUE(checkPassword(encoded, "password"));
  EXPECT_FALSE(checkPassword(encoded, "passwore"));
  // A 16-byte tag: the key length comes from the stored key.
  ASSERT_EQ(
      argon2id_hash_encoded(1, 64, 2, "x", 1, "saltsaltsalt", 12, 16, encoded, sizeof encoded),
      ARGON2_OK);
  EXPECT_TRUE(checkPassword(encoded, "x"));
}

TEST(Password, EmptyAndBinaryPasswordsAreBytes) {
  auto h = argon2idHashWith(std::string_view("a\0b", 3), kCheap);
  ASSERT_TRUE(h);
  EXPECT_TRUE(checkPassword(*h, std::string_view("a\0b", 3)));
  EXPECT_FALSE(checkPassword(*h, "a"));
  auto e = argon2idHashWith("", kCheap);
  ASSERT_TRUE(e);
  EXPECT_TRUE(checkPassword(*e, ""));
}

TEST(Password, MalformedStoredTextsNeverVerify) {
  const std::string pw = "secret";
  auto good = argon2idHashWith(pw, kCheap);
  ASSERT_TRUE(good);
  // $argon2id$v=19$m=256,t=1,p=1$<salt>$<key>
  const std::string params = "m=256,t=1,p=1";
  const size_t saltAt = good->find(params) + params.size() + 1;
  const size_t keyAt = good->find('$', saltAt) + 1;
  const std::string salt = good->substr(saltAt, keyAt - 1 - saltAt);
  const std::string key = good->substr(keyAt);
  auto make = [&](std::string_view alg, std::string_view ver, std::string_view par,
                  std::string_view s, std::string_view k) {
    return std::string("$") + std::string(alg) + "$" + std::string(ver) + "$" + std::string(par) +
           "$" + std::string(s) + "$" + std::string(k);
  };
  ASSERT_EQ(make("argon2id", "v=19", params, salt, key), *good);

  struct Case {
    std::string hash;
    bool want;
  } cases[] = {
      // The version field is not examined.
      {make("argon2id", "v=16", params, salt, key), true},
      {make("argon2id", "", params, salt, key), true},
      {make("argon2id", "v=abc", params, salt, key), true},
      {"x" + *good, true},  // nor is the first field
      // Field count and algorithm.
      {"", false},
      {"$$$$$", false},
      {good->substr(0, keyAt - 1), false},
      {*good + "$", false},
      {*good + "$" + key, false},
      {make("argon2i", "v=19", params, salt, key), false},
      {make("argon2d", "v=19", params, salt, key), false},
      {make("Argon2id", "v=19", params, salt, key), false},
      // Parameter field.
      {make("argon2id", "v=19", "m=256,t=0,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=256,t=1,p=0", salt, key), false},
      {make("argon2id", "v=19", "m=256,t=1", salt, key), false},
      {make("argon2id", "v=19", "m=256,t=1,p=1,", salt, key), false},
      {make("argon2id", "v=19", "m=256,t=1,p=1x", salt, key), false},
      {make("argon2id", "v=19", "m=256,p=1,t=1", salt, key), false},
      {make("argon2id", "v=19", " m=256,t=1,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=+256,t=1,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=-256,t=1,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=,t=1,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=256,t=1,p=257", salt, key), false},  // p beyond uint8
      {make("argon2id", "v=19", "m=4294967296,t=1,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=7,t=1,p=1", salt, key), false},  // below 8 blocks per lane
      {make("argon2id", "v=19", "m=257,t=1,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=256,t=2,p=1", salt, key), false},
      // Absurd memory is refused before anything is allocated.
      {make("argon2id", "v=19", "m=4294967295,t=1,p=1", salt, key), false},
      {make("argon2id", "v=19", "m=2097152,t=1,p=1", salt, key), false},
      // Salt field.
      {make("argon2id", "v=19", params, salt + "==", key), false},
      {make("argon2id", "v=19", params, salt.substr(0, 20) + "*a", key), false},
      {make("argon2id", "v=19", params, "", key), false},
      {make("argon2id", "v=19", params, "c2FsdA", key), false},  // 4 bytes: too short
      // Key field.
      {make("argon2id", "v=19", params, salt, key + "="), false},
      {make("argon2id", "v=19", params, salt, ""), false},
      {make("argon2id", "v=19", params, salt, key.substr(0, 42) + "."), false},
      {make("argon2id", "v=19", params, salt, key.substr(0, 22)), false},
      {make("argon2id", "v=19", params, salt, "AAA"), false},  // 2 bytes: below libargon2's minimum
  };
  for (const auto& c : cases) EXPECT_EQ(checkPassword(c.hash, pw), c.want) << c.hash;

  // The last key character carries 4 unused bits; setting one gives a non-canonical text.
  std::string nonCanonical = key;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  nonCanonical.back() = alphabet[alphabet.find(key.back()) | 1];
  EXPECT_FALSE(checkPassword(make("argon2id", "v=19", params, salt, nonCanonical), pw));
}

// More concurrent checks than the gate admits: all succeed, and the pool never holds more
// buffers than the gate's capacity.
TEST(Password, ConcurrentChecksShareTheBoundedPool) {
  auto h = hashPassword("pool");
  ASSERT_TRUE(h);
  const size_t capacity = argon2Concurrency();
  ASSERT_GE(capacity, 1u);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 2 * capacity + 1; ++i) {
    threads.emplace_back([&] { ok += checkPassword(*h, "pool") ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), static_cast<int>(2 * capacity + 1));
  EXPECT_GE(argon2PooledBuffers(), 1u);
  EXPECT_LE(argon2PooledBuffers(), capacity);
}

TEST(Password, HashWithRefusesBadParameters) {
  EXPECT_FALSE(argon2idHashWith("pw", {kArgon2MaxMemoryKiB + 1, 1, 1}));
  EXPECT_FALSE(argon2idHashWith("pw", {256, 0, 1}));
  EXPECT_FALSE(argon2idHashWith("pw", {256, 1, 0}));
}

// The gate's queue bounded in length, then in waiting time: with more checks at once than the gate
// has room for, some are refused as busy and every other one still answers right. The bound is
// process-wide, so it is lifted again at the end.
TEST(Password, ABoundedQueueRefusesTheExcessAsBusy) {
  auto h = hashPassword("pw");
  ASSERT_TRUE(h);
  const std::pair<size_t, std::chrono::milliseconds> bounds[] = {
      {0, std::chrono::milliseconds(0)}, {SIZE_MAX, std::chrono::milliseconds(1)}};
  for (auto [maxWaiting, maxWait] : bounds) {
    setArgon2Queue(maxWaiting, maxWait);
    const size_t n = argon2Concurrency() + 8;
    std::atomic<int> busy{0}, right{0}, wrong{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        auto v = verifyPassword(*h, "pw");
        if (!v) {
          EXPECT_EQ(v.error().kind, Error::Kind::kUnavailable);
          EXPECT_EQ(v.error().message, kPasswordBusy);
          busy.fetch_add(1);
        } else {
          (*v ? right : wrong).fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(busy.load(), 1) << maxWaiting;
    EXPECT_GE(right.load(), 1) << maxWaiting;
    EXPECT_EQ(wrong.load(), 0) << maxWaiting;
  }
  setArgon2Queue(SIZE_MAX, std::chrono::milliseconds(0));
  EXPECT_TRUE(checkPassword(*h, "pw"));
}

}  // namespace
}  // namespace vorlane
