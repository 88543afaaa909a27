#include "web/markup_cache.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "language/highlight.h"

namespace vorlane {

std::shared_ptr<const std::string> MarkupCache::markup(const PasteRow& row) {
  std::string_view lang = row.Language ? std::string_view(*row.Language) : std::string_view();
  std::string key = fmt::format("{}\n{}\n{}\n{}\n{:x}", row.ID, row.CreatedAt, lang,
                                row.Content.size(), std::hash<std::string_view>{}(row.Content));
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      hits_.fetch_add(1, std::memory_order_relaxed);
      return it->second->html;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  auto html = std::make_shared<const std::string>(highlightCode(row.Content, lang));
  if (html->size() > maxBytes_ / 10) return html;
  std::lock_guard lock(mu_);
  if (index_.count(key) != 0) return html;  // another request made it meanwhile
  lru_.push_front(Entry{key, html});
  index_.emplace(std::move(key), lru_.begin());
  bytes_ += html->size();
  while (bytes_ > maxBytes_ && !lru_.empty()) {
    bytes_ -= lru_.back().html->size();
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  return html;
}

size_t MarkupCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t MarkupCache::entries() {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace vorlane
