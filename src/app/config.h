// Settings of the process, read once from the environment at start.
//
// Written on the main thread before serving starts and only read afterwards, so any thread may
// read a Config without locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane {

struct Config {
  std::string Addr;      // host:port to listen on; ":8080" listens on every interface
  std::string DBPath;    // database file, relative to the working directory unless absolute
  int64_t MaxTextBytes;  // largest paste content in bytes
  int64_t MaxItemBytes;  // largest can item in bytes, and the multipart memory budget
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

// VORLANE_SHUTDOWN_TIMEOUT: how long an orderly stop lets requests under way run before their
// connections are closed, in whole seconds; 0 closes them at once. Read as envIntOr reads, with
// a negative value counted as malformed; 30 when unset or malformed, at most 86400 (a day).
std::chrono::seconds loadShutdownTimeout();

}  // namespace vorlane
