#include "text/duration.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "text/quote.h"

namespace vorlane::text {
namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string invalid(std::string_view orig) { return "time: invalid duration " + quoteAscii(orig); }

// Consumes leading digits into `x`. False when the value exceeds 2^63, the largest magnitude any
// duration can have (that of INT64_MIN).
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction into `x` with `scale` = 10^(digits kept). Digits past
// the point where `x` would exceed 2^63 are consumed but ignored: they cannot change the result
// by a whole nanosecond, so a long fraction is never an error.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::expected<int64_t, std::string> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::unexpected(invalid(orig));

  // Magnitude in nanoseconds; stays <= 2^63 so that the sign can be applied at the end.
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(invalid(orig));

    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return std::unexpected(invalid(orig));
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return std::unexpected(invalid(orig));  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return std::unexpected("time: missing unit in duration " + quoteAscii(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == u) unit = &k;
    }
    if (unit == nullptr) {
      return std::unexpected("time: unknown unit " + quoteAscii(u) + " in duration " +
                             quoteAscii(orig));
    }

    if (v > kTwo63 / unit->nanos) return std::unexpected(invalid(orig));
    v *= unit->nanos;
    if (f > 0) {
      // Binary64 keeps fractions of an hour exact to the nanosecond, and f / scale < 1, so the
      // addend is below 3.6e12 and the sum cannot wrap.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kTwo63) return std::unexpected(invalid(orig));
    }
    // Both terms are <= 2^63, so the sum could reach exactly 2^64 and wrap to zero; compare
    // before adding.
    if (v > kTwo63 - d) return std::unexpected(invalid(orig));
    d += v;
  }
  if (neg) return static_cast<int64_t>(uint64_t{0} - d);  // d == 2^63 gives INT64_MIN
  if (d > kTwo63 - 1) return std::unexpected(invalid(orig));
  return static_cast<int64_t>(d);
}

std::expected<int64_t, std::string> parseExpiry(std::string_view s) {
  constexpr int64_t kDayNanos = 86'400'000'000'000;
  static_assert(kMaxExpiryDays <= INT64_MAX / kDayNanos &&
                kMaxExpiryDays + 1 > INT64_MAX / kDayNanos);
  if (s.size() < 2 || s.back() != 'd') return parseDuration(s);
  const std::string_view digits = s.substr(0, s.size() - 1);
  int64_t days = 0;
  for (char c : digits) {
    if (!isDigit(c)) return parseDuration(s);
    // Past the bound the value is no longer needed, only whether it is all digits.
    if (days <= kMaxExpiryDays) days = days * 10 + (c - '0');
  }
  if (days > kMaxExpiryDays)
    return std::unexpected("at most " + std::to_string(kMaxExpiryDays) + " days");
  return days * kDayNanos;
}

}  // namespace vorlane::text
