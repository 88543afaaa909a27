// Reader of duration texts such as "90m", "1h30m" or "-1.5h", and of the expiries clients send,
// which may also be whole days ("7d").
//
// Used by paste and can creation, whichever front received them. Its error texts reach clients
// verbatim, so they are part of the interface. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorlane::text {

// Reads `s` as an optional sign followed by one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"); a lone "0" (signed or not)
// is zero. No spaces are allowed anywhere.
//
// Success: the duration in nanoseconds. Fractions below a nanosecond are dropped toward zero.
// Failure: one of these messages, with `quoteAscii` quoting:
//   time: invalid duration "<s>"                 not a duration, or beyond the int64 range
//   time: missing unit in duration "<s>"         a number without a unit
//   time: unknown unit "<u>" in duration "<s>"   a unit not in the list
std::expected<int64_t, std::string> parseDuration(std::string_view s);

// The most whole days an expiry may be: the most parseDuration's int64 nanoseconds can hold.
inline constexpr int64_t kMaxExpiryDays = 106751;

// Reads an expiry: whole days, decimal digits followed by "d" ("7d", "0d"; no sign, fraction or
// other unit beside it), or anything parseDuration reads.
//
// Success: the duration in nanoseconds. Failure: "at most 106751 days" for more days than that,
// else parseDuration's message.
std::expected<int64_t, std::string> parseExpiry(std::string_view s);

}  // namespace vorlane::text
