/*
 * Reads the system's wall and steady clocks behind the Clock interface and converts wall instants
 * to Unix seconds or local Time.
 */
#include "platform/clock.h"

namespace tunlark::platform {
namespace {

class HostClock final : public Clock {
 public:
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

int64_t UnixSeconds(Clock::WallTime wall) {
  return std::chrono::floor<std::chrono::seconds>(wall.time_since_epoch()).count();
}

Time LocalTime(Clock::WallTime wall) {
  const auto since = wall.time_since_epoch();
  // Floor keeps `nanos` from going negative before 1970: -0.5 s becomes second -1 plus 500000000
  // ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  Time t;
  t.seconds = seconds.count();
  t.nanos = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  t.offset = LocalOffset(t.seconds);
  return t;
}

const Clock& SystemClock() {
  static const HostClock clock;
  return clock;
}

}  // namespace tunlark::platform
