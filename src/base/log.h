// The process logger: one line per message on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ".
//
// Used by start-up, the sweeper and the recovery middleware. Thread-safe: each line is written
// with a single write(2), so lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vorlane {

// Writes one line (a line feed is added unless the message already ends with one).
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vorlane
