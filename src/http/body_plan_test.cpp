#include "http/body_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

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

// The rate rule and the whole-body deadline together: whichever ends first.
TEST(TransferAllowance, TheRateRuleAndTheWholeDeadline) {
  using std::chrono::microseconds;
  using ms = std::chrono::milliseconds;
  struct Case {
    int64_t graceMs;
    uint64_t rate;
    uint64_t bytes;
    int64_t wholeMs;
    std::optional<int64_t> wantUs;
  };
  const Case cases[] = {
      {10'000, 1024, 0, 0, 10'000'000},                // nothing yet: the grace
      {10'000, 1024, 10240, 0, 20'000'000},            // 10 KiB bought 10 s more
      {10'000, 1024, 10240, 300'000, 20'000'000},      // the rate rule comes first
      {10'000, 1024, 31 << 20, 300'000, 300'000'000},  // 31 MiB at the rate: the deadline
      {10'000, 0, 5, 300'000, 300'000'000},            // no rate rule: the deadline alone
      {10'000, 0, 5, 0, std::nullopt},                 // neither
      {10'000, 1024, 5, -1, 10'004'882},               // a negative deadline is none
      {0, 1, uint64_t{1} << 62, 0, (int64_t{1} << 40) * 1'000'000},  // bytes capped at 2^40
  };
  for (const Case& c : cases) {
    auto got = transferAllowance(ms(c.graceMs), c.rate, c.bytes, ms(c.wholeMs));
    ASSERT_EQ(got.has_value(), c.wantUs.has_value()) << c.bytes << " " << c.wholeMs;
    if (got) {
      EXPECT_EQ(got->count(), *c.wantUs) << c.bytes << " " << c.wholeMs;
    }
  }
}

TEST(CodedBody, AnyCodingButIdentityInAnyLine) {
  struct Case {
    std::vector<const char*> lines;
    bool coded;
  };
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {{"identity"}, false},
      {{" IDENTITY , ,identity"}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"identity, br"}, true},
      {{"identity", "deflate"}, true},
      {{",,x-gzip\t"}, true},
      {{"identity;q=1"}, true},  // no parameters in a coding: not identity
  };
  for (const Case& c : cases) {
    Headers h;
    for (const char* line : c.lines) h.add("Content-Encoding", line);
    EXPECT_EQ(codedBody(h), c.coded) << (c.lines.empty() ? "(none)" : c.lines.back());
  }
}

}  // namespace
}  // namespace vorlane::http
