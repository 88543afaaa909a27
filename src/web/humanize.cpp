#include "web/humanize.h"

#include <fmt/format.h>

#include <limits>

namespace vorlane {
namespace {

// a - b without overflow: the clock and stored times are never near the limits, but a hostile
// stored value must not make this undefined.
int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return d;
}

}  // namespace

std::string humanSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  // fmt prints the exact binary value correctly rounded, ties to even, like "%.1f".
  if (n < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

std::string agoString(int64_t ts, int64_t now) {
  int64_t s = saturatingSub(now, ts);
  if (s < 60) return fmt::format("{}s ago", s);
  if (s < 3600) return fmt::format("{}m ago", s / 60);
  if (s < 86400) return fmt::format("{}h ago", s / 3600);
  return fmt::format("{}d ago", s / 86400);
}

std::string expiryString(int64_t expiresAt, int64_t now) {
  int64_t d = saturatingSub(expiresAt, now);
  if (d < 3600) return fmt::format("{}m", d / 60);
  if (d < 86400) return fmt::format("{}h", d / 3600);
  return fmt::format("{}d", d / 86400);
}

}  // namespace vorlane
