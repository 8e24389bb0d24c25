// Monotonic time for the core's tasks: the clock interface, the real clock and a virtual clock for tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace rt {

// A chrono clock tag for the runtime's own time line. Time values only make
// sense relative to each other; the zero Time ("Time{}") means "no time set"
// (a stream deadline of Time{} removes the deadline), so every clock keeps
// its readings well away from zero.
struct TimeLine {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<TimeLine, duration>;
  static constexpr bool is_steady = true;
};

using Duration = std::chrono::nanoseconds;
using Time = TimeLine::time_point;

// True for the zero Time, which stands for "none".
inline bool IsZero(Time t) { return t == Time{}; }

// Where the scheduler reads the current time, and how it waits for a time
// when it has nothing else to do (BlockOn, RunFor).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Returns once Now() >= t. The real clock sleeps the calling thread (the
  // browser never calls this: it arms a host timer instead); the virtual
  // clock jumps.
  virtual void WaitUntil(Time t) = 0;
};

// Steady wall time. Readings start about one hour after zero so that no
// reading can be mistaken for the zero Time.
class RealClock final : public Clock {
 public:
  Time Now() const override;
  void WaitUntil(Time t) override;
};

// Time that moves only when told to; lets tests cover 15 s and 600 s limits
// in microseconds and deterministically.
class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary non-zero instant (1000 s).
  VirtualClock() : now_(std::chrono::seconds(1000)) {}
  Time Now() const override { return now_; }
  void WaitUntil(Time t) override {
    if (t > now_) now_ = t;
  }
  void Advance(Duration d) { now_ += d; }
  void Set(Time t) { now_ = t; }

 private:
  Time now_;
};

// The process-wide real clock, for embedders that need no other.
RealClock& SystemClock();

}  // namespace rt
