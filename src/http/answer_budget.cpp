#include "http/answer_budget.h"

namespace vorlane::http {

AnswerBudget::Charge& AnswerBudget::Charge::operator=(Charge&& o) noexcept {
  if (this == &o) return *this;
  release();
  budget_ = std::exchange(o.budget_, nullptr);
  owned_ = std::exchange(o.owned_, 0);
  owners_ = std::move(o.owners_);
  o.owners_.clear();
  return *this;
}

void AnswerBudget::Charge::release() {
  if (budget_ == nullptr) return;
  budget_->held_.fetch_sub(owned_, std::memory_order_relaxed);
  for (const void* owner : owners_) budget_->drop(owner);
  budget_ = nullptr;
  owned_ = 0;
  owners_.clear();
}

AnswerBudget::Charge AnswerBudget::charge(const ResponseWriter& w) {
  Charge c;
  c.budget_ = this;
  ResponseWriter::Holding h = w.holding();
  c.owned_ = h.owned;
  held_.fetch_add(h.owned, std::memory_order_relaxed);
  c.owners_.reserve(h.shared.size());
  for (const auto& [owner, bytes] : h.shared) {
    Shard& s = shard(owner);
    MutexLock lock(s.mu);
    Owner& o = s.owners[owner];
    if (o.holders++ == 0) {
      o.bytes = bytes;
      held_.fetch_add(bytes, std::memory_order_relaxed);
    }
    c.owners_.push_back(owner);
  }
  return c;
}

void AnswerBudget::drop(const void* owner) {
  Shard& s = shard(owner);
  MutexLock lock(s.mu);
  auto it = s.owners.find(owner);
  if (it == s.owners.end()) return;
  if (--it->second.holders == 0) {
    held_.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    s.owners.erase(it);
  }
}

}  // namespace vorlane::http
