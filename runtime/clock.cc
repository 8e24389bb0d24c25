// The real clock over std::chrono::steady_clock.
#include "runtime/clock.h"

#include <thread>

namespace rt {

namespace {
// Keeps real readings far from the zero Time (which means "none").
constexpr Duration kRealOffset = std::chrono::hours(1);
}  // namespace

Time RealClock::Now() const {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return Time(std::chrono::duration_cast<Duration>(since) + kRealOffset);
}

void RealClock::WaitUntil(Time t) {
#if defined(__EMSCRIPTEN__)
  // The page's thread must never block; only BlockOn-style drivers (tests,
  // benchmarks under Node) get here, and spinning is the only option there.
  while (Now() < t) {
  }
#else
  Duration left = t - Now();
  if (left > Duration::zero()) std::this_thread::sleep_for(left);
#endif
}

RealClock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace rt
