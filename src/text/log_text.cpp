/*
 * Cuts first and escapes afterwards, so the output is at most three characters per kept byte plus
 * the length note.
 */
#include "text/log_text.h"

#include <fmt/format.h>

namespace vorlane::text {

std::string forLog(std::string_view s, size_t max) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view kept = s.substr(0, max);
  std::string out;
  out.reserve(kept.size() + 24);
  for (char ch : kept) {
    // Unsigned, because a negative char shifted right would index before the digit table.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (kept.size() < s.size())
    fmt::format_to(std::back_inserter(out), "\u2026 ({} bytes)", s.size());
  return out;
}

}  // namespace vorlane::text
