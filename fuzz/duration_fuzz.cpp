// libFuzzer target for the duration reader and the quoting it uses in its messages.
//
// Checks, besides the sanitizers' own findings: every error message is one of the three forms
// and ends with the quoted input; quoted text is printable ASCII only; a successful reading of an
// unsigned text is the negation of the same text with "-" in front (INT64_MIN aside), and adding
// "+" changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "text/duration.h"
#include "text/quote.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool printableAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string quoted = vorlane::text::quoteAscii(in);
  check(printableAscii(quoted) && quoted.size() >= 2 && quoted.front() == '"' &&
        quoted.back() == '"');

  auto got = vorlane::text::parseDuration(in);
  if (!got) {
    const std::string& m = got.error();
    check(m.starts_with("time: invalid duration ") ||
          m.starts_with("time: missing unit in duration ") ||
          m.starts_with("time: unknown unit \""));
    check(m.ends_with(" " + quoted));
    check(printableAscii(m));
    return 0;
  }
  if (!in.empty() && in[0] != '-' && in[0] != '+') {
    auto neg = vorlane::text::parseDuration("-" + std::string(in));
    check(neg.has_value() && *neg == -*got);
    auto pos = vorlane::text::parseDuration("+" + std::string(in));
    check(pos.has_value() && *pos == *got);
  }
  return 0;
}
