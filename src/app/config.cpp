#include "app/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace vorlane {

std::string envOr(const char* k, std::string_view d) {
  const char* v = std::getenv(k);
  if (v == nullptr || *v == '\0') return std::string(d);
  return v;
}

bool parseInt64Strict(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool plus = s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars accepts a leading "-" but neither "+" nor white space, which is what we want once
  // the "+" is gone; "+-1" must still fail.
  if (s.empty() || (plus && s.front() == '-')) return false;
  if (s.front() == '-' && s.size() == 1) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

int64_t envIntOr(const char* k, int64_t d) {
  const char* v = std::getenv(k);
  if (v == nullptr || *v == '\0') return d;
  int64_t out = 0;
  return parseInt64Strict(v, out) ? out : d;
}

Config loadConfig() {
  Config c;
  c.Addr = envOr("VORLANE_ADDR", ":8080");
  c.DBPath = envOr("VORLANE_DB", "vorlane.db");
  c.SweepSeconds = std::clamp<int64_t>(envIntOr("VORLANE_SWEEP_SECONDS", 60), 1, 86400);
  c.MaxTextBytes = envIntOr("VORLANE_MAX_TEXT", 5242880);
  c.MaxItemBytes = envIntOr("VORLANE_MAX_ITEM", 26214400);
  c.PageFullMaxBytes = envIntOr("VORLANE_PAGE_FULL_MAX_BYTES", 1048576);
  c.PageFullMaxLines = envIntOr("VORLANE_PAGE_FULL_MAX_LINES", 20000);
  c.TrustedProxies = envOr("VORLANE_TRUSTED_PROXIES", "");
  c.CansPerMinute = envPerMinuteOr("VORLANE_CANS_PER_MINUTE", 3);
  c.PasswordTriesPerMinute = envPerMinuteOr("VORLANE_PASSWORD_TRIES_PER_MINUTE", 5);
  c.RecordPasswordTriesPerMinute = envPerMinuteOr("VORLANE_RECORD_PASSWORD_TRIES_PER_MINUTE", 20);
  c.MissesPerMinute = envPerMinuteOr("VORLANE_MISSES_PER_MINUTE", 600);
  c.AccessLog = envOr("VORLANE_ACCESS_LOG", "");
  c.LogFormat = envOr("VORLANE_LOG_FORMAT", "");
  c.MetricsAddr = envOr("VORLANE_METRICS_ADDR", "");
  c.BaseURL = envOr("VORLANE_BASE_URL", "");
  return c;
}

namespace {

// Variable `k` as a count from 0 to `max`: `d` when unset, malformed or negative, `max` when
// larger.
int64_t envCount(const char* k, int64_t d, int64_t max) {
  int64_t v = envIntOr(k, d);
  return v < 0 ? d : std::min(v, max);
}

}  // namespace

EdgeSettings loadEdgeSettings(unsigned cores) {
  constexpr int64_t kDay = 86400;
  constexpr int64_t kMaxRate = int64_t{1} << 40;
  constexpr int64_t kMaxCount = int64_t{1} << 24;
  EdgeSettings e;
  e.HeaderTimeout = envCount("VORLANE_HEADER_TIMEOUT", e.HeaderTimeout, kDay);
  e.IdleTimeout = envCount("VORLANE_IDLE_TIMEOUT", e.IdleTimeout, kDay);
  e.BodyGrace = envCount("VORLANE_BODY_GRACE", e.BodyGrace, kDay);
  e.BodyMinRate = envCount("VORLANE_BODY_MIN_RATE", e.BodyMinRate, kMaxRate);
  e.BodyTimeout = envCount("VORLANE_BODY_TIMEOUT", e.BodyTimeout, kDay);
  e.SpoolBytes = envCount("VORLANE_SPOOL_BYTES", e.SpoolBytes, kMaxRate);
  e.WriteGrace = envCount("VORLANE_WRITE_GRACE", e.WriteGrace, kDay);
  e.WriteMinRate = envCount("VORLANE_WRITE_MIN_RATE", e.WriteMinRate, kMaxRate);
  e.MaxConnsPerIP = envCount("VORLANE_MAX_CONNS_PER_IP", e.MaxConnsPerIP, kMaxCount);
  e.MaxParams = envCount("VORLANE_MAX_PARAMS", e.MaxParams, kMaxCount);
  e.HeaderBudget = envCount("VORLANE_HEADER_BUDGET", e.HeaderBudget, kMaxRate);
  e.AnswerBudget = envCount("VORLANE_ANSWER_BUDGET", e.AnswerBudget, kMaxRate);
  if (int64_t v = envCount("VORLANE_MAX_CONNS", -1, kMaxCount); v >= 0) e.MaxConns = v;
  // At least one thread: a pool of none would refuse every request.
  int64_t defaultWorkers = std::max<int64_t>(64, 4 * int64_t{cores});
  e.Workers = envCount("VORLANE_WORKERS", defaultWorkers, 65536);
  if (e.Workers == 0) e.Workers = defaultWorkers;
  e.WorkerQueue = envCount("VORLANE_WORKER_QUEUE", e.WorkerQueue, kMaxCount);
  e.PasswordQueue = envCount("VORLANE_PASSWORD_QUEUE", e.Workers / 2, kMaxCount);
  e.PasswordWait = envCount("VORLANE_PASSWORD_WAIT", e.PasswordWait, kDay);
  const int64_t defaultConnections = std::min<int64_t>(e.Workers, 20);
  e.DBConnections = envCount("VORLANE_DB_CONNECTIONS", defaultConnections, 10000);
  if (e.DBConnections == 0) e.DBConnections = defaultConnections;
  return e;
}

uint64_t spoolBudget(int64_t setting, std::optional<uint64_t> tmpFree) {
  if (setting <= 0) return 0;
  const uint64_t want = static_cast<uint64_t>(setting);
  if (!tmpFree) return want;
  constexpr uint64_t kFloor = 1 << 20;
  return std::min(want, std::max(*tmpFree / 2, kFloor));
}

int64_t edgeMaxConns(uint64_t nofile) {
  uint64_t reserve = std::max<uint64_t>(256, nofile / 8);
  if (nofile < reserve + 64) return 64;
  return static_cast<int64_t>(std::min<uint64_t>(nofile - reserve, uint64_t{1} << 24));
}

int64_t envPerMinuteOr(const char* k, int64_t d) {
  // A million a minute is no limit at all; the cap keeps the bucket's arithmetic exact.
  constexpr int64_t kMax = 1'000'000'000;
  int64_t v = envIntOr(k, d);
  return v < 1 ? d : std::min(v, kMax);
}

std::chrono::seconds loadShutdownTimeout() {
  constexpr int64_t kDefault = 30;
  // The cap keeps the deadline's arithmetic in range.
  constexpr int64_t kMax = 86400;
  int64_t v = envIntOr("VORLANE_SHUTDOWN_TIMEOUT", kDefault);
  return std::chrono::seconds(v < 0 ? kDefault : std::min(v, kMax));
}

}  // namespace vorlane
