#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunlark::platform {

// A point in time with nanosecond resolution and the zone offset it is shown
// in. The default value is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 to 999999999
  int32_t offset = 0;              // seconds east of UTC

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Nanoseconds since the Unix epoch; only for times between the years 1678
  // and 2262 (the zero time is outside).
  int64_t UnixNanos() const { return seconds * 1000000000 + nanos; }
  bool operator==(const Time&) const = default;

  // The instant `unix_seconds` after the epoch, in the host's local zone.
  static Time FromUnix(int64_t unix_seconds);
};

// RFC 3339 with the fraction to nanoseconds, trailing zeros left out, and "Z"
// for a zero offset: 2026-12-21T10:00:00.5+03:00.
std::string FormatRFC3339(const Time& time);

// Reads what FormatRFC3339 writes (any fraction length, "Z" or ±hh:mm).
std::optional<Time> ParseRFC3339(std::string_view text);

// The host's local offset east of UTC at `unix_seconds`.
int32_t LocalOffset(int64_t unix_seconds);

}  // namespace tunlark::platform
