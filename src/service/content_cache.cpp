#include "service/content_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane {

namespace {

std::string keyOf(const PasteRow& row, ContentCache::Kind kind) {
  return fmt::format("{}\n{}\n{}\n{}", static_cast<int>(kind), row.ID, row.CreatedAt,
                     row.DeletionToken ? std::string_view(*row.DeletionToken) : "");
}

}  // namespace

std::shared_ptr<ContentCache::Slot> ContentCache::slotFor(std::string key) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    if (auto slot = it->second.lock()) {
      if (slot->kept) lru_.splice(lru_.begin(), lru_, slot->at);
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

void ContentCache::keep(const std::shared_ptr<Slot>& slot, size_t bytes) {
  std::lock_guard lock(mu_);
  // A form too large to keep lives only while answers hold it.
  if (bytes > maxBytes_ / 10 || slot->kept) return;
  lru_.push_front(slot);
  slot->at = lru_.begin();
  slot->kept = true;
  slot->counted = bytes;
  bytes_ += bytes;
  evictLocked();
}

void ContentCache::evictLocked() {
  while (bytes_ > maxBytes_ && !lru_.empty()) {
    std::shared_ptr<Slot> victim = std::move(lru_.back());
    lru_.pop_back();
    victim->kept = false;
    bytes_ -= victim->counted;
    victim->counted = 0;
    if (victim.use_count() == 1) slots_.erase(victim->key);
  }
}

std::shared_ptr<const ContentCache::Form> ContentCache::form(const PasteRow& row, Kind kind,
                                                             const Maker& make) {
  auto slot = slotFor(keyOf(row, kind));
  // Lookups of one form queue here while the first makes it, and then find it made.
  std::unique_lock making(slot->making);
  if (slot->form) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return {slot, slot->form.get()};
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  std::optional<Form> made = make();
  if (!made) return nullptr;
  slot->form = std::make_shared<const Form>(std::move(*made));
  const size_t bytes = slot->form->footprint();
  making.unlock();
  keep(slot, bytes);
  return {slot, slot->form.get()};
}

std::shared_ptr<const ContentCache::Form> ContentCache::find(const PasteRow& row, Kind kind) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(keyOf(row, kind));
    if (it == slots_.end()) return nullptr;
    slot = it->second.lock();
    if (!slot) return nullptr;
    if (slot->kept) lru_.splice(lru_.begin(), lru_, slot->at);
  }
  std::unique_lock making(slot->making, std::try_to_lock);
  if (!making.owns_lock() || !slot->form) return nullptr;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return {slot, slot->form.get()};
}

void ContentCache::forget(const PasteRow& row) {
  std::vector<std::shared_ptr<Slot>> dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  for (Kind kind :
       {Kind::kContent, Kind::kGzip, Kind::kBrotli, Kind::kJsonString, Kind::kJsonDeflate}) {
    auto it = slots_.find(keyOf(row, kind));
    if (it == slots_.end()) continue;
    auto slot = it->second.lock();
    slots_.erase(it);
    if (!slot || !slot->kept) continue;
    slot->kept = false;
    bytes_ -= slot->counted;
    slot->counted = 0;
    dropped.push_back(std::move(*slot->at));
    lru_.erase(slot->at);
  }
}

void ContentCache::noteLarge(std::string_view idOrSlug) {
  std::lock_guard lock(namesMu_);
  if (largeNames_.size() >= kLargeNames) largeNames_.clear();
  largeNames_.emplace(idOrSlug);
}

bool ContentCache::knownLarge(std::string_view idOrSlug) {
  std::lock_guard lock(namesMu_);
  return largeNames_.find(idOrSlug) != largeNames_.end();
}

size_t ContentCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t ContentCache::entries() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace vorlane
