#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace vorlane {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  size_t off = 0;
  // A write may take only part of the line, so the next one resumes at off.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

ThrottledLog::ThrottledLog(std::chrono::steady_clock::duration every, Sink sink, Now now)
    : every_(every), sink_(std::move(sink)), now_(std::move(now)) {}

void ThrottledLog::report(std::string_view line) {
  uint64_t held = 0;
  {
    MutexLock lock(mu_);
    auto t = now_();
    if (wrote_ && t - last_ < every_) {
      ++held_;
      return;
    }
    wrote_ = true;
    last_ = t;
    held = held_;
    held_ = 0;
  }
  // Written outside the lock: the sink may block on a slow terminal.
  if (held == 0) return sink_(line);
  sink_(fmt::format("{} ({} more since the last report)", line, held));
}

void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace vorlane
