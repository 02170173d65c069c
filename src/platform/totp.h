#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tunlark::platform {

// Time-based one-time passwords: HMAC-SHA-1, 30-second steps from the Unix
// epoch.
inline constexpr int64_t kTotpStepSeconds = 30;

// The HOTP value of `key` at `counter`, as `digits` decimal digits with
// leading zeros.
std::string Hotp(std::string_view key, uint64_t counter, int digits);

// The step that `unix_seconds` falls into.
inline int64_t TotpStep(int64_t unix_seconds) { return unix_seconds / kTotpStepSeconds; }

// The six-digit code of `key` for one step.
inline std::string TotpCode(std::string_view key, int64_t step) {
  return Hotp(key, static_cast<uint64_t>(step), 6);
}

}  // namespace tunlark::platform
