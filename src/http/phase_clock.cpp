#include "http/phase_clock.h"

#include "http/body_plan.h"

namespace vorlane::http {

std::optional<PhaseClock::Wait> PhaseClock::start(Phase p, TimePoint now, uint64_t moved) {
  phase_ = p;
  phaseStart_ = now;
  expired_ = false;
  return schedule(moved);
}

std::optional<PhaseClock::TimePoint> PhaseClock::deadline(uint64_t moved) const {
  const Limits& l = limits_;
  auto after = [&](std::optional<std::chrono::microseconds> allowed) -> std::optional<TimePoint> {
    if (!allowed) return std::nullopt;
    return phaseStart_ + *allowed;
  };
  switch (phase_) {
    case Phase::kNone:
      return std::nullopt;
    case Phase::kIdle:
      if (l.idle.count() <= 0) return std::nullopt;
      return phaseStart_ + l.idle;
    case Phase::kHeader:
      if (l.header.count() <= 0) return std::nullopt;
      return phaseStart_ + l.header;
    case Phase::kBody:
      return after(transferAllowance(l.bodyGrace, l.bodyMinRate, moved, l.bodyWhole));
    case Phase::kWrite:
      return after(transferAllowance(l.writeGrace, l.writeMinRate, moved));
  }
  return std::nullopt;
}

std::optional<PhaseClock::Wait> PhaseClock::schedule(uint64_t moved) {
  const auto d = deadline(moved);
  if (!d || (pending_ && pendingAt_ <= *d)) return std::nullopt;
  pending_ = true;
  pendingAt_ = *d;
  return Wait{*d, ++lastWait_};
}

PhaseClock::Wake PhaseClock::fired(uint64_t number, TimePoint now, uint64_t moved) {
  if (number != lastWait_) return {};
  pending_ = false;
  const auto d = deadline(moved);
  if (!d) return {};
  if (now < *d) return {schedule(moved), false};
  expired_ = true;
  return {std::nullopt, true};
}

}  // namespace vorlane::http
