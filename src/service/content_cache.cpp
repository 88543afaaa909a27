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

void ContentCache::keep(const std::shared_ptr<Slot>& slot, size_t bytes) {
  MutexLock lock(mu_);
  // A form too large to keep lives only while answers hold it.
  Keeping& k = keepingOf(*slot);
  if (bytes > maxBytes_ / 10 || k.kept) return;
  lru_.push_front(slot);
  k.at = lru_.begin();
  k.kept = true;
  k.counted = bytes;
  bytes_ += bytes;
  evictLocked();
}

void ContentCache::evictLocked() {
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

std::shared_ptr<const ContentCache::Form> ContentCache::form(const PasteRow& row, Kind kind,
                                                             const Maker& make) {
  auto slot = slotFor(keyOf(row, kind));
  // Lookups of one form queue here while the first makes it, and then find it made.
  MutexLock making(slot->making);
  if (slot->form) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return {slot, slot->form.get()};
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  std::optional<Form> made = make();
  if (!made) return nullptr;
  slot->form = std::make_shared<const Form>(std::move(*made));
  // Set once: the pointer stays valid after the lock, for as long as the slot lives.
  const Form* form = slot->form.get();
  const size_t bytes = form->footprint();
  making.unlock();
  keep(slot, bytes);
  return {slot, form};
}

std::shared_ptr<const ContentCache::Form> ContentCache::find(const PasteRow& row, Kind kind) {
  std::shared_ptr<Slot> slot;
  {
    MutexLock lock(mu_);
    auto it = slots_.find(keyOf(row, kind));
    if (it == slots_.end()) return nullptr;
    slot = it->second.lock();
    if (!slot) return nullptr;
    Keeping& k = keepingOf(*slot);
    if (k.kept) lru_.splice(lru_.begin(), lru_, k.at);
  }
  // Being made: this caller does not wait for it.
  if (!slot->making.tryLock()) return nullptr;
  const Form* form = slot->form.get();
  slot->making.unlock();
  if (form == nullptr) return nullptr;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return {slot, form};
}

void ContentCache::forget(const PasteRow& row) {
  std::vector<std::shared_ptr<Slot>> dropped;  // freed after the lock
  MutexLock lock(mu_);
  for (Kind kind :
       {Kind::kContent, Kind::kGzip, Kind::kBrotli, Kind::kJsonString, Kind::kJsonDeflate}) {
    auto it = slots_.find(keyOf(row, kind));
    if (it == slots_.end()) continue;
    auto slot = it->second.lock();
    slots_.erase(it);
    if (!slot) continue;
    Keeping& k = keepingOf(*slot);
    if (!k.kept) continue;
    k.kept = false;
    bytes_ -= k.counted;
    k.counted = 0;
    dropped.push_back(std::move(*k.at));
    lru_.erase(k.at);
  }
}

void ContentCache::noteLarge(std::string_view idOrSlug) {
  MutexLock lock(namesMu_);
  if (largeNames_.size() >= kLargeNames) largeNames_.clear();
  largeNames_.emplace(idOrSlug);
}

bool ContentCache::knownLarge(std::string_view idOrSlug) {
  MutexLock lock(namesMu_);
  return largeNames_.find(idOrSlug) != largeNames_.end();
}

size_t ContentCache::bytes() {
  MutexLock lock(mu_);
  return bytes_;
}

size_t ContentCache::entries() {
  MutexLock lock(mu_);
  return lru_.size();
}

}  // namespace vorlane
