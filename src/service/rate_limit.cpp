#include "service/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/heap.h"
#include "service/json_answer.h"

namespace vorlane {
namespace {

void refill(bucket& b, std::chrono::steady_clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens += elapsed * b.rate;
  if (b.tokens > b.burst) b.tokens = b.burst;
  b.last = now;
}

std::string keyOf(std::string_view kind, std::string_view id, std::string_view client) {
  std::string key;
  key.reserve(kind.size() + id.size() + client.size() + 1);
  key.append(kind).append(id);
  if (!id.empty()) key.push_back(':');
  key.append(client);
  return key;
}

std::optional<int64_t> wholeSeconds(double wait) {
  if (wait <= 0) return std::nullopt;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait)));
}

}  // namespace

limiter::Shard& limiter::shardOf(Table& t, std::string_view key) {
  return t[std::hash<std::string_view>{}(key) % kShards];
}

bool limiter::allow(std::string_view key, double rate, double burst) {
  return allowIn(shards_, key, rate, burst);
}

double limiter::wait(std::string_view key) { return waitIn(shards_, key, false); }

double limiter::missWait(std::string_view client) {
  Shard& s = shardOf(misses_, client);
  if (s.held.load(std::memory_order_relaxed) == 0) return 0;
  return waitIn(misses_, client, true);
}

bool limiter::noMissesHeld() const {
  for (const Shard& s : misses_) {
    if (s.held.load(std::memory_order_relaxed) != 0) return false;
  }
  return true;
}

void limiter::chargeMiss(std::string_view client) {
  allowIn(misses_, client, limits_.miss.rate, limits_.miss.burst);
}

bool limiter::allowIn(Table& t, std::string_view key, double rate, double burst) {
  Shard& s = shardOf(t, key);
  size_t pruned = 0;
  bool allowed = false;
  {
    MutexLock lock(s.mu);
    // Read inside the lock, so each bucket's refill times never go backwards.
    auto now = clock_.monotonic();
    if (s.buckets.size() >= s.pruneAt) {
      pruned = s.buckets.size();
      prune(s, now);
      pruned -= s.buckets.size();
    }
    auto it = s.buckets.find(std::string(key));
    if (it == s.buckets.end()) {
      it = s.buckets.emplace(std::string(key), bucket{burst, now, rate, burst}).first;
    }
    s.held.store(s.buckets.size(), std::memory_order_relaxed);
    bucket& b = it->second;
    refill(b, now);
    allowed = b.tokens >= 1;
    if (allowed) b.tokens -= 1;
  }
  // A wave of strangers' buckets gone: their memory goes back rather than staying in the heap
  // (four waves of 100,000 addresses otherwise left over 32 MiB behind).
  if (pruned >= kPrunedToRelease) releaseFreeMemory();
  return allowed;
}

double limiter::waitIn(Table& t, std::string_view key, bool dropFull) {
  Shard& s = shardOf(t, key);
  MutexLock lock(s.mu);
  auto it = s.buckets.find(std::string(key));
  if (it == s.buckets.end()) return 0;
  bucket& b = it->second;
  refill(b, clock_.monotonic());
  if (dropFull && b.tokens >= b.burst) {
    // Full again, it answers like no bucket at all; dropping it keeps the shard's fast path.
    s.buckets.erase(it);
    s.held.store(s.buckets.size(), std::memory_order_relaxed);
    return 0;
  }
  if (b.tokens >= 1) return 0;
  return b.rate > 0 ? (1 - b.tokens) / b.rate : HUGE_VAL;
}

void limiter::prune(Shard& s, std::chrono::steady_clock::time_point now) {
  // A bucket idle for burst/rate seconds is full again and answers like a new one.
  std::erase_if(s.buckets, [&](const auto& kv) {
    const bucket& b = kv.second;
    double idle = std::chrono::duration<double>(now - b.last).count();
    return b.tokens + idle * b.rate >= b.burst;
  });
  // Pruning again only once the shard has doubled keeps the cost amortised O(1) per call.
  s.pruneAt = std::max<size_t>(256, s.buckets.size() * 2);
  s.held.store(s.buckets.size(), std::memory_order_relaxed);
}

size_t limiter::size() {
  size_t n = 0;
  for (Table* t : {&shards_, &misses_}) {
    for (Shard& s : *t) {
      MutexLock lock(s.mu);
      n += s.buckets.size();
    }
  }
  return n;
}

std::string clientIP(const http::Request& r) {
  return http::clientAddress(r.remoteAddr, r.headers, http::TrustedProxies{});
}

std::string limiter::clientAddress(const http::Request& r) const {
  return http::limitKey(http::clientAddress(r.remoteAddr, r.headers, trusted_));
}

bool rateLimitCreate(limiter& l, const http::Request& r) {
  return l.allow("create:" + l.clientAddress(r), l.limits().create);
}

bool rateLimitGuess(limiter& l, const http::Request& r) {
  return l.allow("guess:" + l.clientAddress(r), 1, 5);
}

bool rateLimitCan(limiter& l, const http::Request& r) {
  return l.allow("can:" + l.clientAddress(r), l.limits().can);
}

int64_t canRetryAfter(const limiter& l) {
  const RatePolicy& p = l.limits().can;
  return p.rate > 0 ? std::max<int64_t>(1, static_cast<int64_t>(1 / p.rate + 0.999)) : 60;
}

bool rateLimitUnlock(limiter& l, std::string_view id, const http::Request& r) {
  return l.allow(keyOf("unlock:", id, l.clientAddress(r)), l.limits().password);
}

std::optional<int64_t> passwordWait(limiter& l, std::string_view id, const http::Request& r,
                                    bool clientCharged) {
  double wait = l.wait(keyOf("unlock-all:", id, ""));
  if (!clientCharged) wait = std::max(wait, l.wait(keyOf("unlock:", id, l.clientAddress(r))));
  return wholeSeconds(wait);
}

void chargeWrongPassword(limiter& l, std::string_view id, const http::Request& r,
                         bool clientCharged) {
  l.allow(keyOf("unlock-all:", id, ""), l.limits().recordPassword);
  if (!clientCharged) l.allow(keyOf("unlock:", id, l.clientAddress(r)), l.limits().password);
}

std::optional<int64_t> lookupWait(limiter& l, const http::Request& r) {
  // Every read asks this; most of the time nobody has missed lately.
  if (l.noMissesHeld()) return std::nullopt;
  return wholeSeconds(l.missWait(l.clientAddress(r)));
}

void chargeMiss(limiter& l, const http::Request& r) { l.chargeMiss(l.clientAddress(r)); }

void setRateLimitHeaders(http::ResponseWriter& w, int limit, int burst) {
  w.header().set("X-RateLimit-Limit", std::to_string(limit));
  w.header().set("X-RateLimit-Burst", std::to_string(burst));
}

void setRateLimitHeaders(http::ResponseWriter& w, const RatePolicy& p) {
  w.header().set("X-RateLimit-Limit", std::to_string(std::llround(p.rate)));
  w.header().set("X-RateLimit-Burst", std::to_string(std::llround(p.burst)));
}

void writeRateLimited(http::ResponseWriter& w, int64_t retryAfterSecs) {
  w.header().set("Retry-After", std::to_string(retryAfterSecs));
  writeErr(w, 429, "rate limit exceeded");
}

}  // namespace vorlane
