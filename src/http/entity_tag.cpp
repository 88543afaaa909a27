/*
 * Builds entity tags from a 64-bit hash and scans an If-None-Match list from left to right,
 * returning at the first match or the first malformed element.
 */
#include "http/entity_tag.h"

#include <functional>

namespace vorlane::http {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string contentHash(std::string_view bytes) {
  // libstdc++ hashes a string with a fixed seed, so the value is stable from run to run.
  uint64_t h = std::hash<std::string_view>{}(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, four bits at a time, so leading zeros are kept: h = 0x2f
  // gives fourteen zeros and then "2f".
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xf];
  return out;
}

std::string tagWithSuffix(std::string_view tag, std::string_view suffix) {
  std::string out(tag);
  if (suffix.empty() || tag.size() < 2 || tag.back() != '"') return out;
  out.insert(out.size() - 1, suffix);
  return out;
}

bool ifNoneMatchMatches(std::string_view header, std::string_view tag) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  const std::string_view ours = tag.substr(1, tag.size() - 2);
  size_t i = 0;
  const size_t n = header.size();
  while (i < n) {
    while (i < n && (isSpace(header[i]) || header[i] == ',')) ++i;
    if (i == n) break;
    if (header[i] == '*') return true;
    // substr clamps at the end of the header, so a lone trailing "W" is compared as one character
    // and then fails the quote check.
    if (header.substr(i, 2) == "W/") i += 2;
    if (i == n || header[i] != '"') return false;
    size_t close = header.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (header.substr(i + 1, close - i - 1) == ours) return true;
    i = close + 1;
    while (i < n && isSpace(header[i])) ++i;
    // A tag that matched has already returned, so junk behind it does no harm.
    if (i < n && header[i] != ',') return false;
  }
  return false;
}

}  // namespace vorlane::http
