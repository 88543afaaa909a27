#include "app/access_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "json/writer.h"
#include "storage/random.h"
#include "text/case.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace vorlane {
namespace {

// ---- redaction ----

// Decodes a query name as a form decoder would ("%XX" and '+'); a malformed escape stays as it is,
// since no decoder would then read the name as one of the secret names.
void decodeName(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size()) {
      int hi = text::hexDigitValue(s[i + 1]), lo = text::hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

bool isSecretPair(std::string_view pair, std::string& nameScratch) {
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos || eq + 1 == pair.size()) return false;  // no value to hide
  std::string_view name = pair.substr(0, eq);
  if (name.find_first_of("%+") == std::string_view::npos) return isSecretParamName(name);
  decodeName(name, nameScratch);
  return isSecretParamName(nameScratch);
}

// ---- escaping ----

// The point at which `s` is cut to at most `limit` bytes, moved back to the start of a UTF-8
// sequence so that a cut never leaves half a character behind.
size_t cutPoint(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  size_t n = limit;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back)
    --n;
  return n;
}

// Code points that are well-formed but would let a request break a line or disguise one on a
// terminal or in a viewer: C1 controls, the line and paragraph separators, bidirectional
// embeddings, overrides and isolates, the byte order mark.
bool isHostileCodePoint(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0xFEFF;
}

void appendByteEscape(std::string& out, unsigned char b) {
  char e[4] = {'\\', 'x', text::kHexLower[b >> 4], text::kHexLower[b & 0xF]};
  out.append(e, 4);
}

// Plain-format text: printable ASCII but space and backslash as it is, well-formed UTF-8 as it is
// unless hostile, everything else escaped. The result never holds a space or a control byte.
void appendPlainText(std::string& out, std::string_view s) {
  if (s.empty()) {
    out.push_back('-');
    return;
  }
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c > 0x20 && c < 0x7F && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      text::CodePoint cp = text::decodeUtf8(s, i);
      if (cp.length != 0 && !isHostileCodePoint(cp.value)) {
        i += cp.length;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (cp.length == 0) {
        appendByteEscape(out, c);
        i += 1;
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", static_cast<uint32_t>(cp.value));
        i += cp.length;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c == '\\') {
      out.append("\\\\");
    } else {
      appendByteEscape(out, c);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

// Appends `s` cut at `limit` bytes and escaped for `format`; true when it was cut.
bool appendClientText(std::string& out, AccessLogFormat format, std::string_view s, size_t limit) {
  size_t n = cutPoint(s, limit);
  if (format == AccessLogFormat::kJson) {
    json::appendQuoted(out, s.substr(0, n));
  } else {
    appendPlainText(out, s.substr(0, n));
  }
  return n < s.size();
}

// "2026-12-20T19:30:01.123Z". The text up to the second is kept per thread for the second it
// names, so most lines cost no calendar arithmetic.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  if (secs != cachedSecond) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    auto r = fmt::format_to_n(cached, sizeof cached, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
    cachedLen = std::min(r.size, sizeof cached);
    cachedSecond = secs;
  }
  out.append(cached, cachedLen);
  char frac[5] = {'.', static_cast<char>('0' + milli / 100),
                  static_cast<char>('0' + milli / 10 % 10), static_cast<char>('0' + milli % 10),
                  'Z'};
  out.append(frac, 5);
}

void appendDurationMs(std::string& out, std::chrono::nanoseconds d) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  fmt::format_to(std::back_inserter(out), "{}.{:03d}", us / 1000, static_cast<int>(us % 1000));
}

}  // namespace

std::expected<std::optional<AccessLogFormat>, Error> parseAccessLogSettings(
    std::string_view accessLog, std::string_view logFormat) {
  bool on = true;
  if (accessLog.empty() || text::equalsIgnoreAsciiCase(accessLog, "on")) {
    on = true;
  } else if (text::equalsIgnoreAsciiCase(accessLog, "off")) {
    on = false;
  } else {
    return std::unexpected(Error::invalid(fmt::format(
        "VORLANE_ACCESS_LOG: {} is neither on nor off", json::encode(json::Value(accessLog)))));
  }
  AccessLogFormat format = AccessLogFormat::kPlain;
  if (logFormat.empty() || text::equalsIgnoreAsciiCase(logFormat, "plain")) {
    format = AccessLogFormat::kPlain;
  } else if (text::equalsIgnoreAsciiCase(logFormat, "json")) {
    format = AccessLogFormat::kJson;
  } else {
    return std::unexpected(Error::invalid(fmt::format(
        "VORLANE_LOG_FORMAT: {} is neither plain nor json", json::encode(json::Value(logFormat)))));
  }
  if (!on) return std::optional<AccessLogFormat>();
  return std::optional<AccessLogFormat>(format);
}

// ---- request ids ----

RequestIdFormat::RequestIdFormat(uint64_t prefix) {
  for (int i = 11; i >= 0; --i) {
    prefix_[i] = text::kHexLower[prefix & 0xF];
    prefix >>= 4;
  }
  prefix_[12] = '-';
}

void RequestIdFormat::appendTo(std::string& out, uint64_t requestId) const {
  out.append(prefix_, sizeof prefix_);
  fmt::format_to(std::back_inserter(out), "{:x}", requestId);
}

std::string RequestIdFormat::format(uint64_t requestId) const {
  std::string s;
  appendTo(s, requestId);
  return s;
}

const RequestIdFormat& processRequestIds() {
  static const RequestIdFormat kIds = [] {
    std::array<unsigned char, 8> b{};
    (void)cryptorandRead(b);  // ends the process itself when the system has no random bytes
    uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    return RequestIdFormat(v);
  }();
  return kIds;
}

std::string formatRequestId(uint64_t requestId) { return processRequestIds().format(requestId); }

// ---- redaction ----

bool isSecretParamName(std::string_view name) {
  // Exact names; and fragments that make any name a secret. Lower case.
  static constexpr std::string_view kExact[] = {
      "password", "passwd",  "pass",   "pwd",  "token",     "secret", "key",
      "api_key",  "api-key", "apikey", "auth", "signature", "sig"};
  static constexpr std::string_view kContained[] = {"password", "passwd", "token", "secret"};
  for (auto e : kExact)
    if (text::equalsIgnoreAsciiCase(name, e)) return true;
  for (auto frag : kContained) {
    for (size_t i = 0; i + frag.size() <= name.size(); ++i) {
      if (text::asciiLower(name[i]) == frag[0] &&
          text::equalsIgnoreAsciiCase(name.substr(i, frag.size()), frag))
        return true;
    }
  }
  return false;
}

std::string_view redactTarget(std::string_view target, std::string& scratch) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return target;
  thread_local std::string nameScratch;
  bool any = false;
  size_t start = q + 1;
  // First pass finds whether anything needs hiding, so the common target is not copied.
  while (start <= target.size()) {
    size_t end = target.find_first_of("&;", start);
    if (end == std::string_view::npos) end = target.size();
    if (isSecretPair(target.substr(start, end - start), nameScratch)) {
      any = true;
      break;
    }
    start = end + 1;
  }
  if (!any) return target;
  scratch.clear();
  scratch.append(target.substr(0, q + 1));
  start = q + 1;
  while (start <= target.size()) {
    size_t end = target.find_first_of("&;", start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view pair = target.substr(start, end - start);
    if (isSecretPair(pair, nameScratch)) {
      scratch.append(pair.substr(0, pair.find('=') + 1));
      scratch.append("REDACTED");
    } else {
      scratch.append(pair);
    }
    if (end < target.size()) scratch.push_back(target[end]);
    start = end + 1;
  }
  return scratch;
}

// ---- lines ----

void appendAccessLine(std::string& out, AccessLogFormat format, const AccessRecord& r,
                      const RequestIdFormat& ids) {
  thread_local std::string redactScratch;
  std::string_view path = redactTarget(r.target, redactScratch);
  bool methodCut = false, pathCut = false;
  if (format == AccessLogFormat::kJson) {
    out.append("{\"time\":\"");
    appendTime(out, r.time);
    out.append("\",\"client\":");
    json::appendQuoted(out, r.client);
    out.append(",\"method\":");
    methodCut = appendClientText(out, format, r.method, kMaxMethodBytes);
    out.append(",\"path\":");
    pathCut = appendClientText(out, format, path, kMaxPathBytes);
    fmt::format_to(std::back_inserter(out),
                   ",\"status\":{},\"bytes\":{},\"duration_ms\":", r.status, r.bytes);
    appendDurationMs(out, r.duration);
    out.append(",\"id\":\"");
    ids.appendTo(out, r.id);
    out.append(r.complete ? "\",\"complete\":true" : "\",\"complete\":false");
    if (methodCut || pathCut) {
      out.append(",\"cut\":[");
      if (methodCut) out.append(pathCut ? "\"method\"," : "\"method\"");
      if (pathCut) out.append("\"path\"");
      out.push_back(']');
    }
    out.append("}\n");
    return;
  }
  appendTime(out, r.time);
  out.push_back(' ');
  appendPlainText(out, r.client);
  out.push_back(' ');
  methodCut = appendClientText(out, format, r.method, kMaxMethodBytes);
  out.push_back(' ');
  pathCut = appendClientText(out, format, path, kMaxPathBytes);
  fmt::format_to(std::back_inserter(out), " {} {}B ", r.status, r.bytes);
  appendDurationMs(out, r.duration);
  out.append("ms id=");
  ids.appendTo(out, r.id);
  if (!r.complete) out.append(" incomplete");
  if (methodCut || pathCut) {
    out.append(" cut=");
    if (methodCut) out.append(pathCut ? "method," : "method");
    if (pathCut) out.append("path");
  }
  out.push_back('\n');
}

void appendDroppedLine(std::string& out, AccessLogFormat format,
                       std::chrono::system_clock::time_point time, uint64_t dropped) {
  if (format == AccessLogFormat::kJson) {
    out.append("{\"time\":\"");
    appendTime(out, time);
    fmt::format_to(std::back_inserter(out),
                   "\",\"message\":\"access log: {} lines dropped\",\"dropped\":{}}}\n", dropped,
                   dropped);
    return;
  }
  appendTime(out, time);
  fmt::format_to(std::back_inserter(out), " access log: {} lines dropped\n", dropped);
}

// ---- the log ----

struct AccessLog::Shared {
  explicit Shared(AccessLogOptions o) : opts(o) {}

  const AccessLogOptions opts;
  Mutex mu;
  std::condition_variable wake;                // the writer waits on it
  std::condition_variable finished;            // stop waits on it
  std::string fill GUARDED_BY(mu);             // lines waiting
  uint64_t droppedPending GUARDED_BY(mu) = 0;  // dropped since the last report
  uint64_t droppedTotal GUARDED_BY(mu) = 0;
  bool wakeAsked GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;  // the writer has written everything

  // Appends one line, or counts it dropped. Returns whether the writer should be woken early.
  bool push(std::string_view line) EXCLUDES(mu) {
    MutexLock lk(mu);
    if (stopping && done) {
      ++droppedTotal;
      return false;
    }
    if (fill.size() + line.size() > opts.bufferBytes) {
      ++droppedPending;
      ++droppedTotal;
      return false;
    }
    fill.append(line);
    if (!wakeAsked && fill.size() >= opts.flushBytes) {
      wakeAsked = true;
      return true;
    }
    return false;
  }

  // Writes all of `data`, retrying on interruption and short writes. An output that fails for
  // good (closed, full disk) loses the batch; there is nowhere to report it that would not fail
  // the same way.
  void writeAll(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::write(opts.fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void run() EXCLUDES(mu) {
    std::string batch;
    MutexLock lk(mu);
    while (true) {
      auto flushAt = std::chrono::steady_clock::now() + opts.flushInterval;
      while (!stopping && !wakeAsked) {
        if (lk.waitUntil(wake, flushAt) == std::cv_status::timeout) break;
      }
      wakeAsked = false;
      if (fill.empty() && droppedPending == 0) {
        if (stopping) break;
        continue;
      }
      batch.swap(fill);
      uint64_t dropped = std::exchange(droppedPending, 0);
      lk.unlock();
      // Lines were dropped after those in the batch arrived and before any that follow it.
      if (dropped != 0) {
        appendDroppedLine(batch, opts.format, std::chrono::system_clock::now(), dropped);
      }
      writeAll(batch);
      batch.clear();
      lk.lock();
    }
    done = true;
    finished.notify_all();
  }
};

AccessLog::AccessLog(http::TrustedProxies trusted, const RequestIdFormat& ids,
                     AccessLogOptions opts)
    : trusted_(std::move(trusted)), ids_(ids), shared_(std::make_shared<Shared>(opts)) {
  // The thread shares the state, so a writer left blocked at stop never outlives what it uses.
  std::thread([s = shared_] { s->run(); }).detach();
}

AccessLog::~AccessLog() {
  if (!stopped_) stop(std::chrono::seconds(1));
}

void AccessLog::ended(const http::Exchange& e) noexcept {
  try {
    static const http::Headers kNoHeaders;
    std::string client =
        http::clientAddress(e.remoteAddr, e.headers ? *e.headers : kNoHeaders, trusted_);
    AccessRecord r{std::chrono::system_clock::now(),
                   client,
                   e.method,
                   e.target,
                   e.status,
                   e.bytesSent,
                   e.duration,
                   e.id,
                   e.complete};
    // Kept per thread, so after its first lines a thread formats without allocating.
    thread_local std::string line;
    line.clear();
    appendAccessLine(line, shared_->opts.format, r, ids_);
    if (shared_->push(line)) shared_->wake.notify_one();
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  } catch (...) {
    // Out of memory: the line is lost, the request is not.
  }
}

bool AccessLog::stop(std::chrono::milliseconds deadline) {
  stopped_ = true;
  MutexLock lk(shared_->mu);
  shared_->stopping = true;
  shared_->wake.notify_one();
  auto giveUpAt = std::chrono::steady_clock::now() + deadline;
  while (!shared_->done) {
    if (lk.waitUntil(shared_->finished, giveUpAt) == std::cv_status::timeout) break;
  }
  if (shared_->done) return true;
  lk.unlock();
  logf("access log: output still blocked {} ms into the stop; lines not yet written are lost",
       deadline.count());
  return false;
}

uint64_t AccessLog::droppedTotal() const {
  MutexLock lk(shared_->mu);
  return shared_->droppedTotal;
}

}  // namespace vorlane
