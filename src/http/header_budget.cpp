#include "http/header_budget.h"

namespace vorlane::http {

bool HeaderBudget::Charge::hold(size_t held) {
  HeaderBudget& b = budget_;
  const size_t want = held > b.share_ ? held - b.share_ : 0;
  if (b.limit_ == 0 || want <= charged_) return true;
  const size_t add = want - charged_;
  if (b.held_.fetch_add(add, std::memory_order_relaxed) + add > b.limit_) {
    b.held_.fetch_sub(add, std::memory_order_relaxed);
    return false;
  }
  charged_ = want;
  return true;
}

void HeaderBudget::Charge::release() {
  if (charged_ == 0) return;
  budget_.held_.fetch_sub(charged_, std::memory_order_relaxed);
  charged_ = 0;
}

}  // namespace vorlane::http
