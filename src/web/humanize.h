// Text formatters of the pages: byte sizes, ages and remaining lifetimes, for people.
//
// Used by the paste and unlock pages. Pure (the current time is passed in); safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorlane {

// "%d B" below 1024 (negative values too), else n/1024 as "%.1f KB" below 1048576, else
// n/1048576 as "%.1f MB". The one decimal is the nearest value to the exact quotient, an exact
// tie going to the even digit (1280 gives "1.2 KB").
std::string humanSize(int64_t n);

// The age of the moment `ts` (Unix seconds) at `now`: "%ds ago" below a minute (also for moments
// in the future), then whole minutes "%dm ago", hours "%dh ago", days "%dd ago".
std::string agoString(int64_t ts, int64_t now);

// The time left until `expiresAt` (Unix seconds) at `now`, truncated toward zero: "%dm" below an
// hour (so "0m" for less than a minute), then "%dh" below a day, then "%dd". Negative spans give
// "0m" above a minute and negative minutes beyond.
std::string expiryString(int64_t expiresAt, int64_t now);

}  // namespace vorlane
