#pragma once

#include <chrono>
#include <cstdint>

#include "platform/time.h"

namespace tunlark::platform {

// Where the program reads the time. Wall time stamps records and decides
// what expires; steady time measures waits and deadlines, which must not
// jump when someone sets the system clock. An operation reads the clock once
// and hands that instant down. Thread-safe.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Wall() const = 0;
  virtual SteadyTime Steady() const = 0;
};

// Whole seconds since the Unix epoch at `wall`.
int64_t UnixSeconds(Clock::WallTime wall);

// `wall` as a Time in the host's local zone.
Time LocalTime(Clock::WallTime wall);

// The host's clocks.
const Clock& SystemClock();

}  // namespace tunlark::platform
