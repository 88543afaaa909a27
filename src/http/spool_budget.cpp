#include "http/spool_budget.h"

#include <utility>

namespace vorlane::http {

SpoolBudget::SpoolBudget(uint64_t total, uint64_t shareDivisor, uint64_t smallBody)
    : total_(total),
      share_(shareDivisor <= 1 ? total : total / shareDivisor),
      largeCap_(total - total / 8),
      smallBody_(smallBody) {}

SpoolBudget::Refusal SpoolBudget::charge(const std::string& key, uint64_t held, uint64_t add) {
  if (total_ == 0 || add == 0) return Refusal::kNone;
  const bool large = held + add > smallBody_;
  MutexLock lock(mu_);
  if (used_ + add > (large ? largeCap_ : total_)) return Refusal::kTotal;
  auto it = byKey_.find(key);
  const uint64_t mine = it == byKey_.end() ? 0 : it->second;
  if (mine + add > share_) return Refusal::kShare;
  used_ += add;
  if (it == byKey_.end()) {
    byKey_.emplace(key, add);
  } else {
    it->second += add;
  }
  return Refusal::kNone;
}

void SpoolBudget::release(const std::string& key, uint64_t bytes) {
  if (total_ == 0 || bytes == 0) return;
  MutexLock lock(mu_);
  used_ -= bytes;
  auto it = byKey_.find(key);
  if (it != byKey_.end() && (it->second -= bytes) == 0) byKey_.erase(it);
}

uint64_t SpoolBudget::used() const {
  MutexLock lock(mu_);
  return used_;
}

uint64_t SpoolBudget::usedBy(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second;
}

SpoolCharge::SpoolCharge(SpoolCharge&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)),
      key_(std::move(o.key_)),
      bytes_(std::exchange(o.bytes_, 0)) {}

SpoolCharge& SpoolCharge::operator=(SpoolCharge&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::exchange(o.budget_, nullptr);
    key_ = std::move(o.key_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

SpoolBudget::Refusal SpoolCharge::grow(uint64_t bytes) {
  if (bytes <= bytes_) return SpoolBudget::Refusal::kNone;
  if (budget_ != nullptr) {
    auto r = budget_->charge(key_, bytes_, bytes - bytes_);
    if (r != SpoolBudget::Refusal::kNone) return r;
  }
  bytes_ = bytes;
  return SpoolBudget::Refusal::kNone;
}

void SpoolCharge::release() {
  if (budget_ != nullptr) budget_->release(key_, bytes_);
  bytes_ = 0;
}

}  // namespace vorlane::http
