// Settings of the process, read once from the environment at start.
//
// Written on the main thread before serving starts and only read afterwards, so any thread may
// read a Config without locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane {

struct Config {
  std::string Addr;  // host:port to listen on; ":8080" listens on every interface
  // VORLANE_DB: a SQLite database file, relative to the working directory unless absolute, or a
  // postgres:// or postgresql:// URL of a PostgreSQL database.
  std::string DBPath;
  int64_t SweepSeconds = 60;  // VORLANE_SWEEP_SECONDS: the sweeper's period (at least 1)
  int64_t MaxTextBytes;       // largest paste content in bytes
  int64_t MaxItemBytes;       // largest can item in bytes, and the multipart memory budget
  // A paste page shows the content whole up to both bounds, and beyond either only its first lines
  // within a quarter of each (0 or less: no bound).
  int64_t PageFullMaxBytes;
  int64_t PageFullMaxLines;
  // Addresses and CIDR ranges of reverse proxies whose X-Forwarded-For is believed; parsed by
  // http::TrustedProxies::parse at start. Empty: the peer is always the client.
  std::string TrustedProxies;
  // Per-minute rate limits (each a burst of that many, refilled evenly over a minute); see
  // loadLimitSettings.
  int64_t CansPerMinute;                 // can uploads per client
  int64_t PasswordTriesPerMinute;        // password attempts on one record per client
  int64_t RecordPasswordTriesPerMinute;  // wrong passwords on one record over all clients
  int64_t MissesPerMinute;               // lookups of ids that name nothing, per client
  // The access log's switch ("on", "off") and format ("plain", "json"); read by
  // parseAccessLogSettings (app/access_log.h) at start. Empty: on, plain.
  std::string AccessLog;
  std::string LogFormat;
  // host:port of the metrics listener, read as Addr is; empty: no metrics, nothing listens.
  std::string MetricsAddr;
  // Where absolute links begin ("https://paste.example.org"); checked by http::parseBaseUrl at
  // start. Empty: built from each request's Host.
  std::string BaseURL;
};

// A per-minute limit read as envIntOr reads it; `d` when the value is below 1 as well.
int64_t envPerMinuteOr(const char* k, int64_t d);

// The value of variable `k` when it is set and not empty, else `d`.
std::string envOr(const char* k, std::string_view d);

// Variable `k` read as a whole base-10 signed 64-bit integer (optional "+" or "-", then digits
// only); `d` when the variable is unset, empty, malformed or out of range. Never logs.
int64_t envIntOr(const char* k, int64_t d);

// Parses `s` as envIntOr does; false when it does not read.
bool parseInt64Strict(std::string_view s, int64_t& out);

// Every setting with its default.
Config loadConfig();

// The limits of the I/O edge and of the handler threads. Durations in whole seconds and rates in
// bytes per second; 0 switches a time limit or a cap off. Each is read as envIntOr reads, with a
// negative value counted as malformed, and capped where a larger value would be meaningless.
struct EdgeSettings {
  int64_t HeaderTimeout = 10;  // VORLANE_HEADER_TIMEOUT: the whole request header
  int64_t IdleTimeout = 60;    // VORLANE_IDLE_TIMEOUT: keep-alive wait for the next request
  int64_t BodyGrace = 10;      // VORLANE_BODY_GRACE: body time not yet held to the rate
  int64_t BodyMinRate = 1024;  // VORLANE_BODY_MIN_RATE
  int64_t BodyTimeout = 300;   // VORLANE_BODY_TIMEOUT: the whole body
  // VORLANE_SPOOL_BYTES: bytes the bodies being read hold at once; capped at start by spoolBudget
  int64_t SpoolBytes = int64_t{2} << 30;
  int64_t WriteGrace = 10;      // VORLANE_WRITE_GRACE: answer time not yet held to the rate
  int64_t WriteMinRate = 1024;  // VORLANE_WRITE_MIN_RATE
  int64_t MaxConnsPerIP = 64;   // VORLANE_MAX_CONNS_PER_IP: per TCP peer address
  int64_t MaxParams = 1000;     // VORLANE_MAX_PARAMS: pairs read from a query or a form
  // VORLANE_HEADER_BUDGET: bytes unfinished headers hold in all beyond 16 KiB each
  int64_t HeaderBudget = int64_t{16} << 20;
  // VORLANE_ANSWER_BUDGET: bytes answers not yet taken by their readers hold in all; 0: no bound
  int64_t AnswerBudget = int64_t{1} << 30;
  // VORLANE_MAX_CONNS; unset: the descriptor limit less a reserve (edgeMaxConns).
  std::optional<int64_t> MaxConns;
  int64_t Workers = 0;         // VORLANE_WORKERS; unset: max(64, 4 x cores)
  int64_t WorkerQueue = 8192;  // VORLANE_WORKER_QUEUE: requests waiting for a worker
  // VORLANE_PASSWORD_QUEUE: password derivations waiting for room; unset: half the workers.
  int64_t PasswordQueue = 0;
  int64_t PasswordWait = 5;  // VORLANE_PASSWORD_WAIT: seconds one may wait; 0: no limit
  // VORLANE_DB_CONNECTIONS: connections to a PostgreSQL database at most; unset or 0: the
  // workers, at most 20 (so that four processes stay within the server's default 100).
  int64_t DBConnections = 0;
};

// Reads EdgeSettings; `cores` sizes the default worker count. Never fails.
EdgeSettings loadEdgeSettings(unsigned cores);

// The spool budget the server runs with for VORLANE_SPOOL_BYTES `setting` when the file system
// of TMPDIR has `tmpFree` bytes free: the setting, at most half the free space (so that spooled
// bodies never take the disk that TMPDIR usually shares with the database), but never below
// 1 MiB, which bodies kept in memory need and no disk. 0 stays 0 (no bound); an unknown free
// space leaves the setting as it is.
uint64_t spoolBudget(int64_t setting, std::optional<uint64_t> tmpFree);

// The default cap on open connections for a descriptor limit of `nofile`: the limit less a
// reserve for the database, temporary files and the listener (an eighth, at least 256), and at
// least 64.
int64_t edgeMaxConns(uint64_t nofile);

// VORLANE_SHUTDOWN_TIMEOUT: how long an orderly stop lets requests under way run before their
// connections are closed, in whole seconds; 0 closes them at once. Read as envIntOr reads, with
// a negative value counted as malformed; 30 when unset or malformed, at most 86400 (a day).
std::chrono::seconds loadShutdownTimeout();

}  // namespace vorlane
