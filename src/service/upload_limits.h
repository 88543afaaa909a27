// The size of a whole can upload: the bound the route puts on the request body, and the figure
// the new-paste page checks a set of files against before it sends them, so that a browser is
// told in words instead of sending hundreds of megabytes to be refused.
//
// Pure arithmetic on a setting; no state.
#pragma once

#include <cstdint>

namespace vorlane {

// The largest can upload body for items of at most `maxItemBytes` each: room for sixteen items
// of the largest size and the form's text fields, yet bounded so one upload cannot fill the
// disk. Saturates at INT64_MAX; a negative setting counts as 0.
constexpr int64_t canUploadBodyLimit(int64_t maxItemBytes) {
  constexpr int64_t kSlack = 10 << 20;
  const int64_t item = maxItemBytes > 0 ? maxItemBytes : 0;
  if (item > (INT64_MAX - kSlack) / 16) return INT64_MAX;
  return item * 16 + kSlack;
}

}  // namespace vorlane
