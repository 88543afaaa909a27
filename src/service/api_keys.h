// Who may create: API keys presented as `Authorization: Bearer KEY` on every create, checked
// against the keys the store keeps as digests, with each key's own rate and daily byte quota.
//
// A key is "vk_" and 43 characters of URL-safe base64 holding 256 random bits: the prefix lets
// secret scanners find leaked keys. The store keeps only its SHA-256 digest. A slow hash such as
// Argon2 protects secrets people choose, which are guessable; 256 random bits are not, so one
// SHA-256 is as strong here, lets the key be found by its digest through the table's index, and
// costs a microsecond rather than an Argon2 derivation on every create.
//
// Keys are read per request through a cache whose entries live at most kKeyCacheLife, so a key
// revoked by any process on the database (the command line included) is refused everywhere
// within that time. A key's rate is per process (the process's limiter); its daily quota is a
// row per key and UTC day in the database, charged before the create, so it holds across
// processes.
//
// Thread-safety: every method may be called from any thread; the cache and the counts each sit
// under their own mutex, never held together nor across a store call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/request.h"
#include "http/response.h"
#include "service/creation.h"
#include "service/rate_limit.h"
#include "storage/store.h"

namespace vorlane {

inline constexpr std::string_view kApiKeyPrefix = "vk_";
inline constexpr size_t kApiKeyLength = 46;  // the prefix and 32 bytes in unpadded base64

// Who may create (VORLANE_CREATE): anyone, or only holders of a key.
enum class CreateAccess { kOpen, kKey };

// A fresh key: kApiKeyPrefix and 43 characters (kApiKeyLength in all). Never fails.
std::string genApiKey();
// The stored form of `key`: "sha256:" and its hex digest. Failure: libcrypto could not allocate.
std::expected<std::string, Error> apiKeyDigest(std::string_view key);

// The key a request presents in `Authorization: Bearer KEY` (scheme in any case); none when the
// header is absent or names another scheme; an empty view for "Bearer" with nothing after it.
std::optional<std::string_view> bearerKey(const http::Request& r);

class ApiKeys {
 public:
  // `store`, `limits` and `clock` must outlive this.
  ApiKeys(Store& store, limiter& limits, const Clock& clock, CreateAccess access)
      : store_(store), limits_(limits), clock_(clock), access_(access) {}

  // Whether the create `r` may go on: none with `access` open and no key presented, else the
  // key it presents, valid and unrevoked, with a token of the key's rate taken. Called once per
  // create, before its body is read where the route streams it. Refusals: 401 without a key where
  // one is needed, and for an unknown or revoked key; 429 with Retry-After past the key's rate;
  // 503/500 when the store fails.
  std::expected<std::optional<ApiKeyRow>, CreateRefusal> admit(const http::Request& r);

  // Charges `bytes` created to the key's quota for today (UTC), when it has one. Refusal: 429
  // with Retry-After until the next UTC day when they do not fit; the store's failure. It is a
  // write of its own ahead of the create's: measured on SQLite (16 connections of JSON creates,
  // beside other work), creates with a cached key ran at 22-23k/s as those without a key did,
  // and with a quota at 14-15k/s, the median rising from 0.65 to 1.05 ms.
  std::optional<CreateRefusal> chargeBytes(const ApiKeyRow& key, int64_t bytes);
  // Gives back what chargeBytes took for a create that then failed.
  void refundBytes(const ApiKeyRow& key, int64_t bytes);

  // Counts one create by `key` (for the metrics) and records its use now and then.
  void created(const ApiKeyRow& key) EXCLUDES(countsMu_);
  // Creates counted per key name, by name.
  std::vector<std::pair<std::string, uint64_t>> createsByKey() const EXCLUDES(countsMu_);

  CreateAccess access() const { return access_; }

  // How long a key read from the store is trusted: a revocation elsewhere takes at most this.
  static constexpr std::chrono::milliseconds kKeyCacheLife{1000};
  // Keys (and unknown digests) cached at most; all dropped when full.
  static constexpr size_t kMaxCached = 1024;
  // A key's last use is written at most this often per process, not on every create.
  static constexpr int64_t kLastUsedEverySeconds = 60;

 private:
  struct Cached {
    std::optional<ApiKeyRow> key;
    std::chrono::steady_clock::time_point read;
  };
  std::expected<std::optional<ApiKeyRow>, Error> lookup(const std::string& digest)
      EXCLUDES(cacheMu_);

  Store& store_;
  limiter& limits_;
  const Clock& clock_;
  const CreateAccess access_;
  Mutex cacheMu_;
  std::unordered_map<std::string, Cached> cache_ GUARDED_BY(cacheMu_);  // by digest
  mutable Mutex countsMu_;
  // name -> (creates, last use written)
  std::unordered_map<std::string, std::pair<uint64_t, int64_t>> counts_ GUARDED_BY(countsMu_);
};

// Sets `WWW-Authenticate: Bearer` when `refusal` is a create refused for want of a valid key
// (401); call before writing the refusal.
void setKeyChallenge(http::ResponseWriter& w, const CreateRefusal& refusal);

}  // namespace vorlane
