#include "api/rate_limit.h"

#include <vector>

#include "api/json_answer.h"

namespace vorlane {

bool limiter::allow(std::string_view key, double rate, double burst) {
  std::lock_guard lock(mu);
  // Read inside the lock, so each bucket's refill times never go backwards.
  auto now = clock_.monotonic();
  if (buckets.size() >= pruneAt_) prune(now);
  auto it = buckets.find(std::string(key));
  if (it == buckets.end()) {
    it = buckets.emplace(std::string(key), bucket{burst, now, rate, burst}).first;
  }
  bucket& b = it->second;
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens += elapsed * b.rate;
  if (b.tokens > b.burst) b.tokens = b.burst;
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void limiter::prune(std::chrono::steady_clock::time_point now) {
  // A bucket idle for burst/rate seconds is full again and answers like a new one.
  std::erase_if(buckets, [&](const auto& kv) {
    const bucket& b = kv.second;
    double idle = std::chrono::duration<double>(now - b.last).count();
    return b.tokens + idle * b.rate >= b.burst;
  });
  // Pruning again only once the map has doubled keeps the cost amortised O(1) per call.
  pruneAt_ = std::max<size_t>(1024, buckets.size() * 2);
  lastPrune_ = now;
}

size_t limiter::size() {
  std::lock_guard lock(mu);
  return buckets.size();
}

std::string clientIP(const http::Request& r) {
  return http::clientAddress(r.remoteAddr, r.headers, http::TrustedProxies{});
}

std::string limiter::clientAddress(const http::Request& r) const {
  return http::clientAddress(r.remoteAddr, r.headers, trusted_);
}

// The prefix keeps budgets apart in the shared table: creating does not use up guesses.
bool rateLimitCreate(limiter& l, const http::Request& r) {
  return l.allow("create:" + l.clientAddress(r), 1, 5);
}

bool rateLimitGuess(limiter& l, const http::Request& r) {
  return l.allow("guess:" + l.clientAddress(r), 1, 5);
}

bool rateLimitUnlock(limiter& l, std::string_view id, const http::Request& r) {
  std::string key = "unlock:";
  key.append(id);
  key.push_back(':');
  key.append(l.clientAddress(r));
  return l.allow(key, 1.0 / 12.0, 5);
}

// These state the policy, not the tokens left; the caller must keep them in step with what it
// charges.
void setRateLimitHeaders(http::ResponseWriter& w, int limit, int burst) {
  w.header().set("X-RateLimit-Limit", std::to_string(limit));
  w.header().set("X-RateLimit-Burst", std::to_string(burst));
}

void writeRateLimited(http::ResponseWriter& w, int retryAfterSecs) {
  w.header().set("Retry-After", std::to_string(retryAfterSecs));
  writeErr(w, 429, "rate limit exceeded");
}

}  // namespace vorlane
