#include "web/markup_cache.h"

#include <fmt/format.h>

#include <algorithm>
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
  for (const auto& p : parts) n += p->size();
  for (const auto& p : pieces) n += p.deflated.size();
  return n;
}

size_t MarkupCache::Slot::bytes() const {
  size_t n = html ? html->size() : 0;
  if (pieces) {
    n += pieces->bytes();
    for (const auto& p : pieces->parts) {
      if (p == html) n -= p->size();
    }
  }
  return n;
}

std::shared_ptr<MarkupCache::Slot> MarkupCache::slotFor(std::string key, bool* found,
                                                        std::unique_lock<std::mutex>* making) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    if (auto slot = it->second.lock()) {
      if (slot->kept) lru_.splice(lru_.begin(), lru_, slot->at);
      if (found) *found = true;
      return slot;
    }
  }
  if (found) *found = false;
  if (slots_.size() >= sweepAt_) {
    std::erase_if(slots_, [](const auto& kv) { return kv.second.expired(); });
    sweepAt_ = std::max<size_t>(64, 2 * slots_.size());
  }
  auto slot = std::make_shared<Slot>(key);
  // A lookup for pieces makes them in the new slot: lookups that find it meanwhile may release,
  // and they wait for the maker, who holds the slot's lock before any of them can.
  if (found) slot->piecesMaking.store(true, std::memory_order_relaxed);
  if (making) *making = std::unique_lock(slot->making);
  slots_.insert_or_assign(std::move(key), slot);
  return slot;
}

void MarkupCache::settle(const std::shared_ptr<Slot>& slot, size_t markupBytes, size_t bytes) {
  std::lock_guard lock(mu_);
  // Markup too large to keep lives only while answers hold it.
  if (markupBytes > maxBytes_ / 10) return;
  if (!slot->kept) {
    lru_.push_front(slot);
    slot->at = lru_.begin();
    slot->kept = true;
    slot->counted = 0;
  }
  bytes_ += bytes - slot->counted;
  slot->counted = bytes;
  evictLocked();
}

void MarkupCache::evictLocked() {
  while (bytes_ > maxBytes_ && !lru_.empty()) {
    std::shared_ptr<Slot> victim = std::move(lru_.back());
    lru_.pop_back();
    victim->kept = false;
    bytes_ -= victim->counted;
    victim->counted = 0;
    if (victim.use_count() == 1) slots_.erase(victim->key);
  }
}

std::shared_ptr<const MarkupCache::Pieces> MarkupCache::pieces(const PasteRow& row,
                                                               const PiecesMaker& make,
                                                               std::string* release) {
  bool found = false;
  std::unique_lock<std::mutex> making;
  auto slot = slotFor(keyOf(row), &found, &making);
  const bool released = release && found &&
                        (slot->piecesReady.load(std::memory_order_acquire) ||
                         slot->piecesMaking.load(std::memory_order_acquire));
  if (released) std::string().swap(*release);
  if (!making.owns_lock()) making = std::unique_lock(slot->making);
  if (slot->pieces) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return {slot, slot->pieces.get()};
  }
  if (released) return nullptr;
  slot->piecesMaking.store(true, std::memory_order_release);
  const bool highlight = !slot->html;
  if (highlight) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    std::string_view lang = row.Language ? std::string_view(*row.Language) : std::string_view();
    slot->html = std::make_shared<const std::string>(highlightCode(row.Content, lang));
  } else {
    hits_.fetch_add(1, std::memory_order_relaxed);
  }
  auto made = make(slot->html);
  if (made) {
    slot->pieces = std::make_shared<const Pieces>(std::move(*made));
    slot->piecesReady.store(true, std::memory_order_release);
  }
  slot->piecesMaking.store(false, std::memory_order_release);
  const size_t markupBytes = slot->html->size();
  const size_t bytes = slot->bytes();
  making.unlock();
  if (highlight || made) settle(slot, markupBytes, bytes);
  if (!made) return nullptr;
  return {slot, slot->pieces.get()};
}

std::shared_ptr<const std::string> MarkupCache::markup(const PasteRow& row) {
  auto slot = slotFor(keyOf(row));
  std::unique_lock making(slot->making);
  if (slot->html) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return {slot, slot->html.get()};
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  std::string_view lang = row.Language ? std::string_view(*row.Language) : std::string_view();
  slot->html = std::make_shared<const std::string>(highlightCode(row.Content, lang));
  const size_t markupBytes = slot->html->size();
  const size_t bytes = slot->bytes();
  making.unlock();
  settle(slot, markupBytes, bytes);
  return {slot, slot->html.get()};
}

size_t MarkupCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t MarkupCache::entries() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace vorlane
