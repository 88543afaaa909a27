// libFuzzer target for the duration reader and the quoting it uses in its messages.
//
// Checks, besides the sanitizers' own findings: every error message is one of the three forms
// and ends with the quoted input; quoted text holds only bytes 0x20 to 0x7F (DEL passes
// unescaped, as the quoting rule has it); a successful reading of an unsigned text is the
// negation of the same text with "-" in front (INT64_MIN aside), and adding "+" changes nothing.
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

// Bytes 0x20 to 0x7F: quoting escapes bytes below 0x20 and from 0x80 on, and nothing else.
bool quotedAscii(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string quoted = vorlane::text::quoteAscii(in);
  check(quotedAscii(quoted) && quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');

  auto got = vorlane::text::parseDuration(in);
  if (!got) {
    const std::string& m = got.error();
    check(m.starts_with("time: invalid duration ") ||
          m.starts_with("time: missing unit in duration ") ||
          m.starts_with("time: unknown unit \""));
    check(m.ends_with(" " + quoted));
    check(quotedAscii(m));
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
