#include "service/api_keys.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "storage/deletion_token.h"
#include "storage/random.h"
#include "text/base64.h"
#include "text/case.h"
#include "text/space.h"

namespace vorlane {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr int64_t kDaySeconds = 86400;
using Cause = CreateRefusal::Cause;

CreateRefusal keyRefusal(int status, std::string message, int retryAfter = 0) {
  return CreateRefusal{status, std::move(message), Cause::kKey, {}, retryAfter};
}

CreateRefusal storeRefusal(Error e) {
  return CreateRefusal{500, "db error", Cause::kServer, std::move(e), 0};
}

}  // namespace

std::string genApiKey() {
  std::array<unsigned char, kKeyBytes> raw{};
  (void)cryptorandRead(raw);
  std::string key =
      std::string(kApiKeyPrefix) +
      text::base64EncodeUnpadded({reinterpret_cast<const char*>(raw.data()), raw.size()},
                                 text::Base64Alphabet::kUrl);
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::expected<std::string, Error> apiKeyDigest(std::string_view key) {
  return deletionTokenDigest(key);
}

std::optional<std::string_view> bearerKey(const http::Request& r) {
  for (std::string_view v : r.headers.values("Authorization")) {
    v = text::trimSpacesAndTabs(v);
    constexpr std::string_view kScheme = "bearer";
    if (v.size() < kScheme.size() ||
        !text::equalsIgnoreAsciiCase(v.substr(0, kScheme.size()), kScheme)) {
      continue;
    }
    std::string_view rest = v.substr(kScheme.size());
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') continue;
    return text::trimSpacesAndTabs(rest);
  }
  return std::nullopt;
}

std::expected<std::optional<ApiKeyRow>, Error> ApiKeys::lookup(const std::string& digest) {
  const auto now = clock_.monotonic();
  {
    MutexLock lock(cacheMu_);
    auto it = cache_.find(digest);
    if (it != cache_.end() && now - it->second.read < kKeyCacheLife) return it->second.key;
  }
  auto found = store_.findApiKey(digest);
  if (!found) return std::unexpected(found.error());
  MutexLock lock(cacheMu_);
  if (cache_.size() >= kMaxCached) cache_.clear();
  cache_[digest] = Cached{*found, now};
  return std::move(*found);
}

std::expected<std::optional<ApiKeyRow>, CreateRefusal> ApiKeys::admit(const http::Request& r) {
  auto presented = bearerKey(r);
  if (!presented) {
    if (access_ == CreateAccess::kOpen) return std::nullopt;
    return std::unexpected(keyRefusal(
        401, "creating here needs an API key: send the header Authorization: Bearer KEY"));
  }
  // Every key this service makes has the prefix and the length: anything else is refused without
  // a digest or a lookup, so that garbage costs neither nor crowds the cache.
  if (presented->size() != kApiKeyLength || !presented->starts_with(kApiKeyPrefix)) {
    return std::unexpected(keyRefusal(401, "invalid API key"));
  }
  auto digest = apiKeyDigest(*presented);
  if (!digest) return std::unexpected(storeRefusal(std::move(digest.error())));
  auto key = lookup(*digest);
  if (!key) return std::unexpected(storeRefusal(std::move(key.error())));
  // The row was found by its digest; comparing it again in constant time keeps the answer's
  // timing independent of the stored value whatever the engine's lookup does.
  if (!*key || (*key)->Digest.size() != digest->size() ||
      CRYPTO_memcmp((*key)->Digest.data(), digest->data(), digest->size()) != 0) {
    return std::unexpected(keyRefusal(401, "invalid API key"));
  }
  if ((*key)->RevokedAt) return std::unexpected(keyRefusal(401, "this API key was revoked"));
  if ((*key)->RatePerMinute && *(*key)->RatePerMinute > 0) {
    const std::string bucket = "key:" + (*key)->Name;
    const RatePolicy p = RatePolicy::perMinute(*(*key)->RatePerMinute);
    if (!limits_.allow(bucket, p)) {
      const int wait = std::max(1, static_cast<int>(std::ceil(limits_.wait(bucket))));
      return std::unexpected(keyRefusal(429, "this API key's rate limit exceeded", wait));
    }
  }
  return std::move(*key);
}

std::optional<CreateRefusal> ApiKeys::chargeBytes(const ApiKeyRow& key, int64_t bytes) {
  if (!key.QuotaBytes) return std::nullopt;
  const int64_t now = clock_.unixSeconds();
  const int64_t day = now / kDaySeconds;
  auto charged = store_.chargeApiKeyBytes(key.Name, day, bytes, *key.QuotaBytes);
  if (!charged) return storeRefusal(std::move(charged.error()));
  if (*charged) return std::nullopt;
  const int untilTomorrow = static_cast<int>((day + 1) * kDaySeconds - now);
  return keyRefusal(429,
                    fmt::format("this API key's daily quota of {} bytes is used up until 00:00 UTC",
                                *key.QuotaBytes),
                    std::max(1, untilTomorrow));
}

void ApiKeys::refundBytes(const ApiKeyRow& key, int64_t bytes) {
  if (!key.QuotaBytes || bytes <= 0) return;
  // A failed refund leaves the bytes counted against today, which errs on the operator's side.
  (void)store_.chargeApiKeyBytes(key.Name, clock_.unixSeconds() / kDaySeconds, -bytes,
                                 *key.QuotaBytes);
}

void ApiKeys::created(const ApiKeyRow& key) {
  const int64_t now = clock_.unixSeconds();
  bool mark = false;
  {
    MutexLock lock(countsMu_);
    auto& [creates, marked] = counts_[key.Name];
    ++creates;
    if (now - marked >= kLastUsedEverySeconds) {
      marked = now;
      mark = true;
    }
  }
  // Outside the lock: a store call. A failure only leaves the listed last use older.
  if (mark) (void)store_.markApiKeyUsed(key.Name, now);
}

std::vector<std::pair<std::string, uint64_t>> ApiKeys::createsByKey() const {
  MutexLock lock(countsMu_);
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(counts_.size());
  for (const auto& [name, c] : counts_) out.emplace_back(name, c.first);
  std::sort(out.begin(), out.end());
  return out;
}

void setKeyChallenge(http::ResponseWriter& w, const CreateRefusal& refusal) {
  if (refusal.status == 401) w.header().set("WWW-Authenticate", "Bearer");
}

}  // namespace vorlane
