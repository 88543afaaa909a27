// Per-client token buckets: paste and can creation, language guessing, password attempts and
// lookups that find nothing.
//
// One limiter, built at start and given to the handlers, holds every bucket. The buckets are
// spread over shards by key, each shard with its own mutex held for a lookup and a few arithmetic
// steps only. Misses have a table of their own, since every lookup by id asks about them: a
// lookup reads per-shard counts first and takes a lock only when its client may hold a bucket,
// so reads do not serialise the I/O threads on one lock. Idle buckets that have refilled completely
// are pruned now and then, which changes no answer (a pruned bucket would be recreated full) and
// keeps memory bounded however many addresses call: a bucket stays only while it is short of
// tokens, which for every kind is at most burst / rate seconds after its last charge.
//
// Buckets are keyed by the client address, which is the peer's unless the limiter was given
// trusted proxies (http/client_address.h); that set and the limits are fixed at construction and
// read unlocked.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/client_address.h"
#include "http/request.h"
#include "http/response.h"

namespace vorlane {

struct bucket {
  double tokens;
  std::chrono::steady_clock::time_point last;
  double rate;
  double burst;
};

// One kind of limit: `burst` tokens, refilled at `rate` per second.
struct RatePolicy {
  double rate;
  double burst;
  // `n` tokens that refill over a minute: a burst of `n`, then one every 60/n seconds.
  static RatePolicy perMinute(int64_t n) {
    return {static_cast<double>(n) / 60.0, static_cast<double>(n)};
  }
};

// The limits of the kinds whose size is a setting. Guessing keeps its fixed 1 per second with a
// burst of 5.
struct LimitSettings {
  // Paste creations per client, which the create answers and their headers report to clients.
  RatePolicy create = {1, 5};
  RatePolicy can = RatePolicy::perMinute(3);  // can uploads per client
  // Password attempts on one paste or can from one client: every post of the unlock form, and
  // every wrong password through the API.
  RatePolicy password = RatePolicy::perMinute(5);
  // Wrong passwords on one paste or can from all clients together, so that rotating addresses
  // does not multiply the guesses.
  RatePolicy recordPassword = RatePolicy::perMinute(20);
  RatePolicy miss = RatePolicy::perMinute(600);  // lookups of an id that names nothing, per client
};

class limiter {
 public:
  // Refills by `clock`'s monotonic reading; `clock` must outlive the limiter.
  // Requests from a peer in `trusted` are keyed by the client its X-Forwarded-For names.
  explicit limiter(const Clock& clock = systemClock(), http::TrustedProxies trusted = {},
                   LimitSettings limits = {})
      : clock_(clock), trusted_(std::move(trusted)), limits_(limits) {}

  // Takes one token from the bucket `key`, creating it full (`burst` tokens, refilling at
  // `rate` per second) on first use. True when a token was taken. An existing bucket keeps the
  // rate and burst it was created with.
  bool allow(std::string_view key, double rate, double burst);
  bool allow(std::string_view key, const RatePolicy& p) { return allow(key, p.rate, p.burst); }

  // Seconds until the bucket `key` holds a whole token again: 0 when it holds one now (a bucket
  // never used is full). Takes nothing and creates no bucket.
  double wait(std::string_view key);

  // The misses of `client`: a table of their own, since every lookup by id asks about them.
  // missWait is `wait` on that table, and answers without taking any lock while its shard holds
  // no bucket, which is the case for every client that has not missed lately (a bucket found
  // full again is dropped there and then). chargeMiss takes one token of the miss policy.
  double missWait(std::string_view client);
  void chargeMiss(std::string_view client);
  // True when no client has a miss bucket: then no lookup needs its client's address worked out.
  bool noMissesHeld() const;

  // Number of buckets held; for tests and measurements.
  size_t size();

  // The client `r` is limited by: its address in clientIP's form, or for IPv6 its /64
  // (http::limitKey).
  std::string clientAddress(const http::Request& r) const;

  const LimitSettings& limits() const { return limits_; }

 private:
  struct Shard {
    Mutex mu;  // one shard's at a time: never two held together
    std::unordered_map<std::string, bucket> buckets GUARDED_BY(mu);
    size_t pruneAt GUARDED_BY(mu) = 256;  // prune at this size
    // buckets.size(), written under mu and read without it by missWait's fast path: a shard
    // that held no bucket a moment ago can only have gained one for a miss racing this lookup,
    // which that lookup may as well precede.
    std::atomic<size_t> held{0};
  };
  static constexpr size_t kShards = 16;
  // Buckets dropped by one pruning beyond which the freed memory is given back.
  static constexpr size_t kPrunedToRelease = 1024;
  using Table = std::array<Shard, kShards>;

  static Shard& shardOf(Table& t, std::string_view key);
  bool allowIn(Table& t, std::string_view key, double rate, double burst);
  double waitIn(Table& t, std::string_view key, bool dropFull);
  static void prune(Shard& s, std::chrono::steady_clock::time_point now) REQUIRES(s.mu);

  const Clock& clock_;
  const http::TrustedProxies trusted_;
  const LimitSettings limits_;
  Table shards_;
  Table misses_;
};

// The peer's host without the port ("[::1]" for IPv6): the client address when no proxy is
// trusted.
std::string clientIP(const http::Request& r);

// Each takes one token from the client's bucket of its kind in `l`; true when one was taken.
bool rateLimitCreate(limiter& l, const http::Request& r);
bool rateLimitGuess(limiter& l, const http::Request& r);
bool rateLimitCan(limiter& l, const http::Request& r);
// Retry-After of a refused can upload: whole seconds (at least 1) until a can bucket's next token
// is due.
int64_t canRetryAfter(const limiter& l);
// `id` is the paste's generated id (a can's id for the can and its items), so every route to one
// record shares its bucket.
bool rateLimitUnlock(limiter& l, std::string_view id, const http::Request& r);

// Whole seconds (at least 1) until a password may be tried on record `id` from `r`'s client, or
// none when it may be tried now: the client's bucket for the record and, unless `clientCharged`
// (the form has charged it for the post already), the record's bucket over all clients must
// each hold a token. Charges nothing, so right passwords, which are never charged, cost nothing.
// Concurrent attempts that all pass before any is charged may overshoot a limit by the number of
// derivations running at once, which the password gate bounds.
std::optional<int64_t> passwordWait(limiter& l, std::string_view id, const http::Request& r,
                                    bool clientCharged = false);
// Charges a wrong password on record `id`: a token from the record's bucket, and from the
// client's bucket for it unless `clientCharged`.
void chargeWrongPassword(limiter& l, std::string_view id, const http::Request& r,
                         bool clientCharged = false);

// Whole seconds (at least 1) until `r`'s client may look up an id again after too many lookups
// that found nothing, or none when it may now. Checked before every lookup, hit or miss, so that
// a client past its limit learns nothing about which ids exist.
std::optional<int64_t> lookupWait(limiter& l, const http::Request& r);
// Charges one lookup that found nothing to `r`'s client.
void chargeMiss(limiter& l, const http::Request& r);

void setRateLimitHeaders(http::ResponseWriter& w, int limit, int burst);
// The headers of a policy's whole-number rate (per second) and burst: the creation bucket's.
void setRateLimitHeaders(http::ResponseWriter& w, const RatePolicy& p);
// 429 {"error":"rate limit exceeded"} with Retry-After.
void writeRateLimited(http::ResponseWriter& w, int64_t retryAfterSecs);

}  // namespace vorlane
