// The access log: one line per request on standard output, in a plain format for people or as
// JSON lines for log collectors, written off the request path.
//
// Formats (one line each, fields never contain a space or a line break):
//   plain: 2026-12-20T19:30:01.123Z 127.0.0.1 GET /api/pastes/abc?password=REDACTED 200 312B
//          0.812ms id=5f3a9c01d2e4-1a   (one line; then " incomplete" when the answer did not
//          reach the socket whole, and " cut=path" / " cut=method,path" when a text was cut)
//   json:  {"time":"2026-12-20T19:30:01.123Z","client":"127.0.0.1","method":"GET",
//          "path":"/api/pastes/abc?password=REDACTED","status":200,"bytes":312,
//          "duration_ms":0.812,"id":"5f3a9c01d2e4-1a","complete":true}   (one line; with
//          "cut":["method","path"] naming the texts that were cut, when any was)
// Time is UTC with milliseconds, at the end of the request. Status 0: no answer was made. The
// client is the one the rate limiter sees (http::clientAddress). Query values whose name is a
// secret (isSecretParamName) read REDACTED. Method and path are cut at kMaxMethodBytes and
// kMaxPathBytes; in plain lines control characters, spaces, backslashes, C1 controls, line and
// paragraph separators, bidirectional overrides and invalid UTF-8 are written as \xHH or \u{HHHH}
// escapes, in JSON lines the JSON writer's escaping applies. So a request can neither forge a line
// nor break one.
//
// Used by main, which installs an AccessLog as an observer of the server (http/exchange.h).
// Synchronisation: `ended` runs on the I/O threads; each formats its line into a buffer of its own
// thread, then appends it to one shared buffer under a mutex held only for that copy. One writer
// thread swaps the shared buffer for its spare and writes it with write(2) every
// flush interval or sooner when it passes flushBytes, so no I/O thread ever waits for the output.
// The shared buffer is bounded: while the output is blocked and the buffer is full, lines are
// dropped and counted, and one line "access log: N lines dropped" follows once output flows again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client_address.h"
#include "http/exchange.h"

namespace vorlane {

enum class AccessLogFormat { kPlain, kJson };

// Reads the settings VORLANE_ACCESS_LOG (`on` or `off`, default on) and VORLANE_LOG_FORMAT
// (`plain` or `json`, default plain), both case-insensitive; empty means the default. Success:
// the format, or none when the log is off. Failure: kInvalid with a one-line message naming the
// variable and the value.
std::expected<std::optional<AccessLogFormat>, Error> parseAccessLogSettings(
    std::string_view accessLog, std::string_view logFormat);

// Request ids that stay distinct across processes and restarts: a random prefix fixed per
// process, then the server's per-process request number, both in lower-case hex
// ("5f3a9c01d2e4-1a"). The reports of recovered panics and passed deadlines use the same
// form so they can be matched with its access line. Immutable; safe from any thread.
class RequestIdFormat {
 public:
  // `prefix`: its low 48 bits are used.
  explicit RequestIdFormat(uint64_t prefix);
  void appendTo(std::string& out, uint64_t requestId) const;
  std::string format(uint64_t requestId) const;

 private:
  char prefix_[13];  // 12 hex digits and '-'
};

// The process's format, its prefix drawn once from the random source (storage/random.h).
const RequestIdFormat& processRequestIds();

// `requestId` (http::Request::id) in the process's format.
std::string formatRequestId(uint64_t requestId);

// Whether a query parameter of this (percent-decoded) name carries a secret: password, passwd,
// pass, pwd, token, secret, key, api_key, api-key, apikey, auth, signature, sig, or any name
// containing password, passwd, token or secret; ASCII case ignored.
bool isSecretParamName(std::string_view decodedName);

// `target` with the value of every secret query parameter replaced by REDACTED. Parameters are
// split at '&' and ';', a name is read percent-decoded with '+' as a space, and the name and the
// rest of the target stay byte for byte; an empty value stays empty. Returns `target` itself when
// nothing is redacted, else a view of `scratch`, which it overwrites.
std::string_view redactTarget(std::string_view target, std::string& scratch);

inline constexpr size_t kMaxMethodBytes = 64;
inline constexpr size_t kMaxPathBytes = 1024;

// What one line says; the views need to live for the call only.
struct AccessRecord {
  std::chrono::system_clock::time_point time;
  std::string_view client;
  std::string_view method;
  std::string_view target;  // as sent: redacted and cut here
  int status = 0;
  uint64_t bytes = 0;
  std::chrono::nanoseconds duration{};
  uint64_t id = 0;
  bool complete = true;
};

// Appends the record as one line in `format`, line feed included. Cannot fail.
void appendAccessLine(std::string& out, AccessLogFormat format, const AccessRecord& r,
                      const RequestIdFormat& ids);

// Appends the line that reports `dropped` lines lost to a full buffer, in `format`.
void appendDroppedLine(std::string& out, AccessLogFormat format,
                       std::chrono::system_clock::time_point time, uint64_t dropped);

struct AccessLogOptions {
  AccessLogFormat format = AccessLogFormat::kPlain;
  int fd = 1;  // standard output
  // Bound of the shared buffer. The writer holds at most as much again while it writes, so the
  // log holds at most twice this.
  size_t bufferBytes = 4 << 20;
  size_t flushBytes = 64 << 10;  // wake the writer early once this much is waiting
  std::chrono::milliseconds flushInterval{100};
};

class AccessLog final : public http::ExchangeObserver {
 public:
  // Starts the writer thread. `ids` must outlive the log.
  AccessLog(http::TrustedProxies trusted, const RequestIdFormat& ids, AccessLogOptions opts = {});
  // Stops as `stop` does with a deadline of one second, unless stopped already.
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Formats the line and queues it; drops it when the buffer is full. Never blocks on output.
  void ended(const http::Exchange& e) noexcept override;

  // Writes everything queued and ends the writer, waiting at most `deadline` for the output.
  // Success: true. When the output is still blocked at the deadline, the writer is left to finish
  // alone (it owns what it uses), a line on standard error says so, and the result is false.
  // Lines that arrive afterwards are dropped. Call from one thread.
  bool stop(std::chrono::milliseconds deadline);

  // Lines dropped so far because the buffer was full.
  uint64_t droppedTotal() const;

  // The shared buffer and the writer's state; internal.
  struct Shared;

 private:
  http::TrustedProxies trusted_;
  const RequestIdFormat& ids_;
  std::shared_ptr<Shared> shared_;
  bool stopped_ = false;
};

}  // namespace vorlane
