/*
 * Turns a raw query into decoded name and value pairs, keeping order and repeats, and finds names
 * by linear scan. Lookups return views into the stored strings, so the object must outlive them
 * unchanged.
 */
#include <optional>

#include "http/chars.h"
#include "http/request.h"

namespace vorlane::http {

QueryParams QueryParams::parse(std::string_view raw, size_t maxPairs) {
  QueryParams q;
  // Only pairs that are kept count towards `maxPairs`; empty or undecodable ones do not.
  while (!raw.empty() && q.items_.size() < maxPairs) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" makes the pair invalid rather than a second separator.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splitting comes before decoding, so an escaped `%26` or `%3D` stays part of the text;
    // `a=b=c` gives `a` and `b=c`.
    size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), Plus::kSpace);
    auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Plus::kSpace);
    if (!name || !value) continue;
    q.items_.emplace_back(std::move(*name), std::move(*value));
  }
  return q;
}

std::string_view QueryParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return {};
}

bool QueryParams::has(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return true;
  }
  return false;
}

std::vector<std::string_view> QueryParams::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (k == name) out.emplace_back(v);
  }
  return out;
}

}  // namespace vorlane::http
