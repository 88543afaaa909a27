// The bookkeeping of a connection's one timer: which phase of the exchange is being timed (the
// wait for a request, its header, its body, the answer's write), when that phase runs out, and
// which of the timer's waits is the one that counts. The session owns the timer and the socket
// and does what this says: arm a wait, ignore one, or cut the phase's pending operation.
//
// The timer is re-armed only when a phase's deadline comes before the pending expiry; otherwise
// the pending wait fires early and is re-armed then, so a keep-alive connection serving request
// after request costs no timer operation per request. The deadlines of the body and write phases
// move out with every byte moved, so they are worked out again when a wait fires.
//
// Pure: the time and the bytes moved are given by the caller. Used by one session on its I/O
// thread; not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorlane::http {

class PhaseClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // What is being timed; each phase has its own limit.
  enum class Phase { kNone, kIdle, kHeader, kBody, kWrite };

  // The limits; a zero duration or rate switches that limit off.
  struct Limits {
    std::chrono::milliseconds idle{0};        // waiting for the next request
    std::chrono::milliseconds header{0};      // the whole header, from its first byte
    std::chrono::milliseconds bodyGrace{0};   // body time not yet held to the rate
    uint64_t bodyMinRate = 0;                 // body bytes per second beyond the grace
    std::chrono::milliseconds bodyWhole{0};   // the whole body, from when it is awaited
    std::chrono::milliseconds writeGrace{0};  // answer time not yet held to the rate
    uint64_t writeMinRate = 0;                // answer bytes per second beyond the grace
  };

  // A wait for the session to start on its timer: its expiry, and its number, which the session
  // hands back to `fired`.
  struct Wait {
    TimePoint at;
    uint64_t number = 0;
  };

  // `limits` must outlive the clock.
  explicit PhaseClock(const Limits& limits) : limits_(limits) {}

  // Times `p` from `now`, the previous phase ending; `moved` is what the phase moved so far (body
  // bytes parsed, answer bytes taken by the peer; ignored by the other phases). The wait to arm,
  // if any: none when nothing limits the phase or the pending wait fires no later than it runs
  // out.
  std::optional<Wait> start(Phase p, TimePoint now, uint64_t moved = 0);
  // Ends the phase under way; a wait still pending then does nothing.
  void stop() { phase_ = Phase::kNone; }

  // A wait that completed without being cancelled.
  struct Wake {
    std::optional<Wait> rearm;  // it came early: the wait to arm in its place
    bool expired = false;       // the phase ran out: cut its pending operation
  };
  // The wait numbered `number` completed at `now`, the phase having moved `moved`. A wait that
  // a later one replaced, or one that fires with no phase timed, does nothing.
  Wake fired(uint64_t number, TimePoint now, uint64_t moved);

  // When the current phase runs out, having moved `moved`; none when nothing limits it.
  std::optional<TimePoint> deadline(uint64_t moved) const;

  Phase phase() const { return phase_; }
  // The phase was found run out since it started; its operation's failure is then a time-out.
  bool expired() const { return expired_; }

 private:
  std::optional<Wait> schedule(uint64_t moved);

  const Limits& limits_;
  Phase phase_ = Phase::kNone;
  TimePoint phaseStart_;
  // The wait last armed, when it has not completed yet: its expiry and number. Only the latest
  // wait acts; an earlier one ends as cancelled or finds its number out of date.
  bool pending_ = false;
  TimePoint pendingAt_;
  uint64_t lastWait_ = 0;
  bool expired_ = false;
};

}  // namespace vorlane::http
