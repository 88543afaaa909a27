#include "web/markup_cache.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "language/highlight.h"

namespace vorlane {

namespace {

std::string keyOf(const PasteRow& row) {
  std::string_view lang = row.Language ? std::string_view(*row.Language) : std::string_view();
  return fmt::format("{}\n{}\n{}\n{}\n{:x}", row.ID, row.CreatedAt, lang, row.Content.size(),
                     std::hash<std::string_view>{}(row.Content));
}

}  // namespace

size_t MarkupCache::Pieces::bytes() const {
  size_t n = hash.size();
  for (const auto& p : parts) n += p.size();
  for (const auto& p : pieces) n += p.deflated.size();
  return n;
}

size_t MarkupCache::Entry::bytes() const { return html->size() + (pieces ? pieces->bytes() : 0); }

void MarkupCache::evictLocked() {
  while (bytes_ > maxBytes_ && !lru_.empty()) {
    bytes_ -= lru_.back().bytes();
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::shared_ptr<const MarkupCache::Pieces> MarkupCache::pieces(const PasteRow& row,
                                                               const PiecesMaker& make) {
  std::string key = keyOf(row);
  std::shared_ptr<const std::string> html;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      hits_.fetch_add(1, std::memory_order_relaxed);
      if (it->second->pieces) return it->second->pieces;
      html = it->second->html;
    }
  }
  if (!html) html = markup(row);
  // Markup too large to keep would have its pieces made at every view: none, so the caller
  // takes its ordinary path.
  if (html->size() > maxBytes_ / 10) return nullptr;
  auto made = make(*html);
  if (!made) return nullptr;
  auto kept = std::make_shared<const Pieces>(std::move(*made));
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return kept;                // not kept: made afresh next time
  if (it->second->pieces) return it->second->pieces;  // another request made them meanwhile
  it->second->pieces = kept;
  bytes_ += kept->bytes();
  evictLocked();
  return kept;
}

std::shared_ptr<const std::string> MarkupCache::markup(const PasteRow& row) {
  std::string_view lang = row.Language ? std::string_view(*row.Language) : std::string_view();
  std::string key = keyOf(row);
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
  lru_.push_front(Entry{key, html, nullptr});
  index_.emplace(std::move(key), lru_.begin());
  bytes_ += html->size();
  evictLocked();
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
