#include "web/markup_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>

namespace vorlane {

namespace {

std::string keyOf(const PasteRow& row, bool source) {
  std::string_view lang = row.Language ? std::string_view(*row.Language) : std::string_view();
  return fmt::format("{}\n{}\n{}\n{}\n{}", row.ID, row.CreatedAt, lang,
                     row.DeletionToken ? std::string_view(*row.DeletionToken) : "",
                     source ? "s" : "r");
}

}  // namespace

std::string_view shownPart(std::string_view content, const PageCut& cut) {
  const size_t size = content.size();
  const bool bytesWithin = cut.maxBytes <= 0 || size <= static_cast<uint64_t>(cut.maxBytes);
  // With maxLines 20, content with 19 line feeds is returned whole, and content with 20 is cut to
  // at most 5 lines.
  if (bytesWithin && (cut.maxLines <= 0 || std::count(content.begin(), content.end(), '\n') <
                                               static_cast<ptrdiff_t>(cut.maxLines))) {
    return content;
  }
  // The floor of 1 matters for a maxBytes below 4, whose quarter is 0. The min matters when only
  // the line bound was passed and the content is shorter than the byte bound.
  const size_t byteBound =
      cut.maxBytes > 0 ? std::min(size, static_cast<size_t>(std::max<int64_t>(1, cut.maxBytes / 4)))
                       : size;
  const int64_t lineBound = cut.maxLines > 0 ? std::max<int64_t>(1, cut.maxLines / 4) : INT64_MAX;
  // The k-th line feed at `at` ends a prefix of k whole lines and `at` bytes.
  size_t end = std::string_view::npos;
  int64_t lines = 0;
  // A line feed exactly at the bound still counts: with byteBound 10, one at index 10 ends a
  // prefix of 10 bytes.
  for (size_t at = content.find('\n');
       at != std::string_view::npos && at <= byteBound && lines < lineBound;
       at = content.find('\n', at + 1)) {
    end = at;
    ++lines;
  }
  if (end != std::string_view::npos) return content.substr(0, end);
  // The first line alone is over the byte bound: cut it before the sequence the bound falls in.
  size_t at = byteBound;
  while (at > 0 && at < size && (static_cast<unsigned char>(content[at]) & 0xC0) == 0x80) --at;
  // Example: a three-byte character at 9 to 11 and a bound of 10 step back once, to its lead byte,
  // and give 9 bytes.
  return content.substr(0, at);
}

size_t MarkupCache::Pieces::bytes() const {
  size_t n = hash.size();
  for (const auto& p : parts) n += p->size();
  for (const auto& p : pieces) n += p.deflated.size();
  return n;
}

size_t MarkupCache::Slot::bytes() const {
  size_t n = html ? html->size() : 0;
  if (pieces) {
    n += pieces->bytes();
    for (const auto& p : pieces->parts) {
      // Compares pointers, not text: only a part sharing the markup's string was counted twice.
      if (p == html) n -= p->size();
    }
  }
  return n;
}

std::shared_ptr<MarkupCache::Slot> MarkupCache::slotFor(std::string key) {
  MutexLock lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    if (auto slot = it->second.lock()) {
      Keeping& k = keepingOf(*slot);
      if (k.kept) lru_.splice(lru_.begin(), lru_, k.at);
      return slot;
    }
  }
  if (slots_.size() >= sweepAt_) {
    std::erase_if(slots_, [](const auto& kv) { return kv.second.expired(); });
    sweepAt_ = std::max<size_t>(64, 2 * slots_.size());
  }
  auto slot = std::make_shared<Slot>(key);
  slots_.insert_or_assign(std::move(key), slot);
  return slot;
}

bool MarkupCache::ensureHtml(Slot& slot, const PasteRow& row, std::string_view content,
                             bool source) {
  if (slot.html) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  std::string_view lang = row.Language ? std::string_view(*row.Language) : std::string_view();
  ViewMarkup made = viewMarkup(shownPart(content, cut_), lang, !source);
  slot.html = std::make_shared<const std::string>(std::move(made.html));
  slot.view = std::move(made.info);
  return true;
}

void MarkupCache::settle(const std::shared_ptr<Slot>& slot, size_t markupBytes, size_t bytes) {
  MutexLock lock(mu_);
  // Markup too large to keep lives only while answers hold it.
  if (markupBytes > maxBytes_ / 10) return;
  Keeping& k = keepingOf(*slot);
  if (!k.kept) {
    lru_.push_front(slot);
    k.at = lru_.begin();
    k.kept = true;
    k.counted = 0;
  }
  bytes_ += bytes - k.counted;
  k.counted = bytes;
  evictLocked();
}

void MarkupCache::evictLocked() {
  while (bytes_ > maxBytes_ && !lru_.empty()) {
    std::shared_ptr<Slot> victim = std::move(lru_.back());
    lru_.pop_back();
    Keeping& k = keepingOf(*victim);
    k.kept = false;
    bytes_ -= k.counted;
    k.counted = 0;
    if (victim.use_count() == 1) slots_.erase(victim->key);
  }
}

std::shared_ptr<const MarkupCache::Pieces> MarkupCache::pieces(const PasteRow& row,
                                                               const ContentSource& content,
                                                               const PiecesMaker& make,
                                                               bool source) {
  auto slot = slotFor(keyOf(row, source));
  // Lookups of one paste queue here while the first makes the entry, and then find it made.
  MutexLock making(slot->making);
  if (slot->pieces) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return {slot, slot->pieces.get()};
  }
  const std::string* text = content();
  if (text == nullptr) return nullptr;
  const bool highlighted = ensureHtml(*slot, row, *text, source);
  auto made = make(slot->html, *text);
  if (made) made->view = slot->view;
  if (made) slot->pieces = std::make_shared<const Pieces>(std::move(*made));
  const Pieces* kept = slot->pieces.get();
  const size_t markupBytes = slot->html->size();
  const size_t bytes = slot->bytes();
  making.unlock();
  if (highlighted || made) settle(slot, markupBytes, bytes);
  if (!made) return nullptr;
  return {slot, kept};
}

std::shared_ptr<const std::string> MarkupCache::markup(const PasteRow& row, bool source,
                                                       ViewInfo* info) {
  auto slot = slotFor(keyOf(row, source));
  MutexLock making(slot->making);
  const bool made = ensureHtml(*slot, row, row.Content, source);
  if (info != nullptr) *info = slot->view;
  if (!made) return {slot, slot->html.get()};
  const std::string* html = slot->html.get();
  const size_t markupBytes = html->size();
  const size_t bytes = slot->bytes();
  making.unlock();
  settle(slot, markupBytes, bytes);
  return {slot, html};
}

size_t MarkupCache::bytes() {
  MutexLock lock(mu_);
  return bytes_;
}

size_t MarkupCache::entries() {
  MutexLock lock(mu_);
  return lru_.size();
}

}  // namespace vorlane
