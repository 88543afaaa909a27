#include "http/body_plan.h"

#include <algorithm>

#include "text/case.h"
#include "text/space.h"

namespace vorlane::http {

BodyPlan planBody(const BodyFacts& facts, bool routed, const BodyPolicy& policy,
                  size_t discardLimit) {
  BodyPlan plan;
  if (facts.complete) return plan;
  plan.reportTooLarge = routed;
  int64_t limit = routed ? policy.limit : static_cast<int64_t>(discardLimit);
  // A negative limit becomes 0 first, since the cast would turn -1 into a huge allowance.
  plan.limit = static_cast<uint64_t>(limit < 0 ? 0 : limit);
  // A body without a declared length passes here and carries plan.limit along.
  if (facts.contentLength && *facts.contentLength > plan.limit) {
    // No 100 Continue: the client that waits for one sends nothing, and the answer says why.
    plan.read = BodyPlan::Read::kRefuse;
    return plan;
  }
  if (!routed) {
    plan.read = BodyPlan::Read::kDiscard;
  } else if (policy.mode == BodyPolicy::Mode::kStream) {
    plan.read = BodyPlan::Read::kStream;
  } else {
    plan.read = BodyPlan::Read::kBuffer;
  }
  plan.sendContinue =
      facts.version == 11 && text::equalsIgnoreAsciiCase(facts.expect, "100-continue");
  return plan;
}

std::optional<std::chrono::microseconds> transferAllowance(std::chrono::milliseconds grace,
                                                           uint64_t minRate, uint64_t bytes,
                                                           std::chrono::milliseconds whole) {
  std::optional<std::chrono::microseconds> d;
  if (minRate > 0) {
    // Capped so that the sum stays far from overflow.
    uint64_t us = std::min<uint64_t>(bytes, uint64_t{1} << 40) * 1'000'000 / minRate;
    d = std::chrono::microseconds(grace) + std::chrono::microseconds(us);
  }
  if (whole.count() > 0) {
    d = std::min(d.value_or(std::chrono::microseconds::max()), std::chrono::microseconds(whole));
  }
  return d;
}

bool codedBody(const Headers& headers) {
  for (std::string_view line : headers.values("Content-Encoding")) {
    while (!line.empty()) {
      const size_t comma = line.find(',');
      std::string_view coding = text::trimSpacesAndTabs(line.substr(0, comma));
      if (!coding.empty() && !text::equalsIgnoreAsciiCase(coding, "identity")) return true;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace vorlane::http
