#include "http/phase_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace vorlane::http {
namespace {

using std::chrono::milliseconds;
using Phase = PhaseClock::Phase;
using TimePoint = PhaseClock::TimePoint;

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

TimePoint at(int64_t ms) { return kT0 + milliseconds(ms); }

// The server's defaults: idle 60 s, header 10 s, bodies and answers 10 s of grace then 1 KiB/s,
// a body whole within 300 s.
PhaseClock::Limits defaults() {
  return {milliseconds(60'000),
          milliseconds(10'000),
          milliseconds(10'000),
          1024,
          milliseconds(300'000),
          milliseconds(10'000),
          1024};
}

TEST(PhaseClock, EachPhaseRunsOutByItsOwnLimit) {
  const PhaseClock::Limits on = defaults();
  PhaseClock::Limits off = on;
  off.idle = off.header = off.bodyWhole = milliseconds(0);
  off.bodyMinRate = off.writeMinRate = 0;
  struct Case {
    const PhaseClock::Limits* limits;
    Phase phase;
    uint64_t moved;
    std::optional<int64_t> wantMs;  // after the phase's start; none: no deadline
  };
  const Case cases[] = {
      {&on, Phase::kNone, 0, std::nullopt},
      {&on, Phase::kIdle, 5000, 60'000},  // bytes mean nothing to a fixed limit
      {&on, Phase::kHeader, 0, 10'000},
      {&on, Phase::kBody, 0, 10'000},
      {&on, Phase::kBody, 10240, 20'000},      // 10 KiB bought 10 s more
      {&on, Phase::kBody, 31 << 20, 300'000},  // but never past the whole body's limit
      {&on, Phase::kWrite, 10240, 20'000},
      {&on, Phase::kWrite, 31 << 20, 10'000 + (int64_t{31} << 20) * 1000 / 1024},  // no cap
      {&off, Phase::kIdle, 0, std::nullopt},
      {&off, Phase::kHeader, 0, std::nullopt},
      {&off, Phase::kBody, 10240, std::nullopt},
      {&off, Phase::kWrite, 10240, std::nullopt},
  };
  for (const Case& c : cases) {
    PhaseClock clock(*c.limits);
    const auto wait = clock.start(c.phase, kT0, c.moved);
    const auto d = clock.deadline(c.moved);
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.phase) << " moved " << c.moved);
    ASSERT_EQ(d.has_value(), c.wantMs.has_value());
    ASSERT_EQ(wait.has_value(), c.wantMs.has_value());  // a first phase arms its deadline
    if (d) {
      EXPECT_EQ(*d, at(*c.wantMs));
      EXPECT_EQ(wait->at, *d);
    }
  }
}

// A keep-alive connection serving request after request arms the timer for its first request,
// then not again until the pending wait fires; that wait comes early and is armed again for the
// phase then under way, which still runs out on time.
TEST(PhaseClock, KeepAliveRequestsCostNoTimerOperationUntilTheWaitFires) {
  const PhaseClock::Limits limits = defaults();
  PhaseClock clock(limits);
  int arms = 0;
  std::optional<PhaseClock::Wait> last;
  auto track = [&](std::optional<PhaseClock::Wait> w) {
    if (!w) return;
    ++arms;
    last = w;
  };
  track(clock.start(Phase::kIdle, at(0)));    // 60 s
  track(clock.start(Phase::kHeader, at(1)));  // 10.001 s: earlier, armed
  EXPECT_EQ(arms, 2);
  for (int64_t ms = 2; ms < 9000; ms += 10) {  // 900 requests, each answered in a millisecond
    track(clock.start(Phase::kWrite, at(ms)));
    clock.stop();
    track(clock.start(Phase::kIdle, at(ms + 1)));
    track(clock.start(Phase::kHeader, at(ms + 5)));
  }
  EXPECT_EQ(arms, 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at, at(10'001));

  // It fires while the last header, begun at 8,997 ms, still has time: armed for that header.
  const PhaseClock::Wake early = clock.fired(last->number, at(10'001), 0);
  EXPECT_FALSE(early.expired);
  ASSERT_TRUE(early.rearm);
  EXPECT_EQ(early.rearm->at, at(18'997));
  const PhaseClock::Wake late = clock.fired(early.rearm->number, at(18'997), 0);
  EXPECT_TRUE(late.expired && !late.rearm);
  EXPECT_TRUE(clock.expired());
  // A new phase starts with the clock not run out.
  clock.start(Phase::kIdle, at(19'000));
  EXPECT_FALSE(clock.expired());
}

// The moving deadlines: a body or an answer that keeps moving bytes is given more time when the
// wait fires; one that stopped is cut at the deadline its bytes bought.
TEST(PhaseClock, ABodyThatKeepsMovingIsGivenMoreTime) {
  const PhaseClock::Limits limits = defaults();
  for (Phase p : {Phase::kBody, Phase::kWrite}) {
    PhaseClock clock(limits);
    auto wait = clock.start(p, at(0));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->at, at(10'000));
    auto wake = clock.fired(wait->number, at(10'000), 5120);  // 5 KiB came: 5 s more
    ASSERT_TRUE(wake.rearm);
    EXPECT_EQ(wake.rearm->at, at(15'000));
    wake = clock.fired(wake.rearm->number, at(15'000), 5120);  // nothing since
    EXPECT_TRUE(wake.expired);
    EXPECT_TRUE(clock.expired());
  }
}

// Waits that must do nothing: one replaced by a later wait, one that fires after the phase
// ended. The latter leaves no wait pending, so the next phase arms its own even when later.
TEST(PhaseClock, StaleAndUntimedWaitsDoNothing) {
  const PhaseClock::Limits limits = defaults();
  PhaseClock clock(limits);
  const auto idle = clock.start(Phase::kIdle, at(0));
  const auto header = clock.start(Phase::kHeader, at(1));
  ASSERT_TRUE(idle && header);
  EXPECT_NE(idle->number, header->number);
  PhaseClock::Wake wake = clock.fired(idle->number, at(60'000), 0);  // the replaced wait
  EXPECT_FALSE(wake.expired || wake.rearm || clock.expired());

  clock.stop();
  wake = clock.fired(header->number, at(10'001), 0);
  EXPECT_FALSE(wake.expired || wake.rearm || clock.expired());
  const auto next = clock.start(Phase::kIdle, at(10'002));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at, at(70'002));
  // An earlier deadline while that wait is pending is armed; a later one is not.
  EXPECT_TRUE(clock.start(Phase::kHeader, at(10'003)));
  EXPECT_FALSE(clock.start(Phase::kWrite, at(10'004)));
}

}  // namespace
}  // namespace vorlane::http
