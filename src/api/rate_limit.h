// Per-client token buckets for paste creation, language guessing and password attempts.
//
// One limiter, built at start and given to the handlers, holds every bucket; its single mutex
// guards the map and the buckets and is held for a lookup and a few arithmetic steps only. Idle
// buckets that have refilled completely are pruned now and then, which changes no answer (a pruned
// bucket would be recreated full) and keeps memory bounded however many addresses call.
//
// Buckets are keyed by the client address, which is the peer's unless the limiter was given
// trusted proxies (http/client_address.h); that set is fixed at construction and read unlocked.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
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

class limiter {
 public:
  // Refills by `clock`'s monotonic reading; `clock` must outlive the limiter.
  // Requests from a peer in `trusted` are keyed by the client its X-Forwarded-For names.
  explicit limiter(const Clock& clock = systemClock(), http::TrustedProxies trusted = {})
      : clock_(clock), trusted_(std::move(trusted)) {}

  // Takes one token from the bucket `key`, creating it full (`burst` tokens, refilling at
  // `rate` per second) on first use. True when a token was taken. An existing bucket keeps the
  // rate and burst it was created with.
  bool allow(std::string_view key, double rate, double burst);

  // Number of buckets held; for tests and measurements.
  size_t size();

  // The client address `r` is limited by, in clientIP's form.
  std::string clientAddress(const http::Request& r) const;

 private:
  void prune(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  const http::TrustedProxies trusted_;
  std::mutex mu;
  std::unordered_map<std::string, bucket> buckets;  // guarded by mu
  std::chrono::steady_clock::time_point lastPrune_{};
  size_t pruneAt_ = 1024;  // prune when the map has grown to this size
};

// The peer's host without the port ("[::1]" for IPv6): the client address when no proxy is
// trusted.
std::string clientIP(const http::Request& r);

// Each takes one token from the client's bucket of its kind in `l`; true when one was taken.
bool rateLimitCreate(limiter& l, const http::Request& r);
bool rateLimitGuess(limiter& l, const http::Request& r);
// `id` is the paste's generated id, so every route to one paste shares its bucket.
bool rateLimitUnlock(limiter& l, std::string_view id, const http::Request& r);

void setRateLimitHeaders(http::ResponseWriter& w, int limit, int burst);
// 429 {"error":"rate limit exceeded"} with Retry-After.
void writeRateLimited(http::ResponseWriter& w, int retryAfterSecs);

}  // namespace vorlane
