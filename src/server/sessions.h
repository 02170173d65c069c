#pragma once

#include <chrono>
#include <map>
#include <string>

#include "platform/mutex.h"

namespace tunlark::server {

// The login sessions: tokens with their expiry, in memory only. Has a lock of
// its own, held for one operation at a time.
class Sessions {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kLifetime{86400};

  // Drops expired entries, then enters a new random token valid for 24 hours
  // from `now`. The token is 64 lower-case hexadecimal characters.
  std::string Create(Clock::time_point now = Clock::now());

  // True when `token` is known and not expired at `now`; an expired token
  // found here is removed.
  bool Valid(const std::string& token, Clock::time_point now = Clock::now());

  void Remove(const std::string& token);
  // Ends every session.
  void Clear();

  // Ends every session but `keep`.
  void RemoveAllBut(const std::string& keep);

  size_t size() const;

 private:
  mutable platform::Mutex mutex_;
  std::map<std::string, Clock::time_point> tokens_ TL_GUARDED_BY(mutex_);
};

// 32 bytes from getrandom as 64 lower-case hexadecimal characters.
std::string NewToken();

}  // namespace tunlark::server
