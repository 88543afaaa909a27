// The process logger: one line per message on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ".
//
// Used by start-up, the sweeper, the store and the recovery middleware. Thread-safe: each line is
// written with a single write(2), so lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/mutex.h"

namespace vorlane {

// Writes one line (a line feed is added unless the message already ends with one).
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Reports a failure that may recur on every request (a view count the database refused, a sweep
// that failed) without flooding the log: the first report goes out at once, later ones within
// `every` of the last line written are only counted, and the next line let through says how many
// were held back (" (3 more since the last report)"). Thread-safe.
class ThrottledLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit ThrottledLog(std::chrono::steady_clock::duration every, Sink sink = logLine,
                        Now now = std::chrono::steady_clock::now);

  void report(std::string_view line) EXCLUDES(mu_);

 private:
  const std::chrono::steady_clock::duration every_;
  const Sink sink_;
  const Now now_;
  Mutex mu_;
  bool wrote_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);  // when the last line went out
  uint64_t held_ GUARDED_BY(mu_) = 0;                           // reports counted since then
};

}  // namespace vorlane
