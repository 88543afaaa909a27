/*
 * Chooses from a request's body facts and its route's policy whether the body is refused,
 * discarded, streamed or buffered, and whether to send 100 Continue.
 */
#include "http/body_plan.h"

#include "text/case.h"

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

}  // namespace vorlane::http
