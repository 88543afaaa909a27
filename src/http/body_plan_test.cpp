/*
 * Runs planBody over one table and compares four fields of each plan with the row's expectations.
 * A row combines what the parser knows about the body, whether a route was found and that route's
 * body policy. Routed rows with a body expect the policy's limit, and rows without a route expect
 * the discard limit. Sizes sit at the edges: 1000 and 1001 bytes for a route, 301 for the discard
 * limit.
 */
#include "http/body_plan.h"

#include <gtest/gtest.h>

namespace vorlane::http {
namespace {

using Read = BodyPlan::Read;

TEST(BodyPlan, ByRouteLengthAndExpectation) {
  const BodyPolicy buffered{BodyPolicy::Mode::kBuffered, 1000, {}};
  const BodyPolicy streamed{BodyPolicy::Mode::kStream, 1000, {}};
  // Counts as a limit of 0, so one announced byte is already refused, while a chunked body is
  // still buffered because its length is not known yet.
  const BodyPolicy negative{BodyPolicy::Mode::kBuffered, -1, {}};
  // Differs from the routes' 1000, so a plan built with the wrong limit shows: 301 bytes without a
  // route are refused, though a route here would accept them.
  constexpr size_t kDiscard = 300;
  // No announced length leaves nothing to hold against the limit up front, so no chunked row
  // expects kRefuse.
  constexpr std::optional<uint64_t> kChunked;
  // Rows fill this by position; swapping the last two flags would still compile and silently
  // exchange their expectations.
  struct Case {
    const char* name;
    BodyFacts facts;
    bool routed;
    BodyPolicy policy;
    Read read;
    uint64_t limit;
    bool sendContinue;
    bool reportTooLarge;
  };
  // In the first row the finished message outranks the rest: despite "100-continue" the limit
  // stays 0 and both flags stay false.
  const Case cases[] = {
      {"no body", {true, 0, 11, "100-continue"}, true, buffered, Read::kNone, 0, false, false},
      {"buffered, announced",
       {false, 10, 11, ""},
       true,
       buffered,
       Read::kBuffer,
       1000,
       false,
       true},
      {"buffered, exactly the limit",
       {false, 1000, 11, ""},
       true,
       buffered,
       Read::kBuffer,
       1000,
       false,
       true},
      {"buffered, chunked",
       {false, kChunked, 11, ""},
       true,
       buffered,
       Read::kBuffer,
       1000,
       false,
       true},
      {"continue asked",
       {false, 10, 11, "100-continue"},
       true,
       buffered,
       Read::kBuffer,
       1000,
       true,
       true},
      {"continue in any case",
       {false, 10, 11, "100-Continue"},
       true,
       buffered,
       Read::kBuffer,
       1000,
       true,
       true},
      {"continue unknown to 1.0",
       {false, 10, 10, "100-continue"},
       true,
       buffered,
       Read::kBuffer,
       1000,
       false,
       true},
      {"other expectation",
       {false, 10, 11, "200-ok"},
       true,
       buffered,
       Read::kBuffer,
       1000,
       false,
       true},
      {"over the limit: refused unread, no continue",
       {false, 1001, 11, "100-continue"},
       true,
       buffered,
       Read::kRefuse,
       1000,
       false,
       true},
      {"streamed, announced",
       {false, 10, 11, ""},
       true,
       streamed,
       Read::kStream,
       1000,
       false,
       true},
      {"streamed, chunked, continue",
       {false, kChunked, 11, "100-continue"},
       true,
       streamed,
       Read::kStream,
       1000,
       true,
       true},
      {"streamed, over the limit",
       {false, 5000, 11, ""},
       true,
       streamed,
       Read::kRefuse,
       1000,
       false,
       true},
      {"no route: dropped",
       {false, 10, 11, ""},
       false,
       streamed,
       Read::kDiscard,
       kDiscard,
       false,
       false},
      {"no route, chunked, continue",
       {false, kChunked, 11, "100-continue"},
       false,
       buffered,
       Read::kDiscard,
       kDiscard,
       true,
       false},
      {"no route, over the discard limit",
       {false, 301, 11, "100-continue"},
       false,
       buffered,
       Read::kRefuse,
       kDiscard,
       false,
       false},
      {"negative limit is 0", {false, 1, 11, ""}, true, negative, Read::kRefuse, 0, false, true},
      {"negative limit, empty chunked",
       {false, kChunked, 11, ""},
       true,
       negative,
       Read::kBuffer,
       0,
       false,
       true},
  };
  for (const Case& c : cases) {
    BodyPlan p = planBody(c.facts, c.routed, c.policy, kDiscard);
    // These checks are not fatal, so a bad row still reports its other fields and the later rows
    // still run.
    EXPECT_EQ(p.read, c.read) << c.name;
    EXPECT_EQ(p.limit, c.limit) << c.name;
    EXPECT_EQ(p.sendContinue, c.sendContinue) << c.name;
    EXPECT_EQ(p.reportTooLarge, c.reportTooLarge) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::http
