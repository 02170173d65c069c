#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "platform/mutex.h"

namespace tunlark::server {

// The login sessions: tokens with their expiry and the client address that
// logged in, in memory only. Has a lock of its own, held for one operation at
// a time.
class Sessions {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kLifetime{86400};

  // Drops expired entries, then enters a new random token valid for 24 hours
  // from `now`, bound to the client address `peer`. The token is 64
  // lower-case hexadecimal characters.
  std::string Create(std::string_view peer, Clock::time_point now);
  std::string Create(Clock::time_point now) { return Create("", now); }

  // True when `token` is known, not expired at `now` and was issued to
  // `peer`. An expired token found here is removed; a token presented from
  // another address stays valid for its own client.
  bool Valid(const std::string& token, std::string_view peer, Clock::time_point now);
  bool Valid(const std::string& token, Clock::time_point now) { return Valid(token, "", now); }

  // Ends the session of `token` when it was issued to `peer`.
  void Remove(const std::string& token, std::string_view peer);
  void Remove(const std::string& token) { Remove(token, ""); }
  // Ends every session.
  void Clear();

  // Ends every session but `keep`.
  void RemoveAllBut(const std::string& keep);

  size_t size() const;

 private:
  struct Entry {
    Clock::time_point expiry;
    std::string peer;
  };
  mutable platform::Mutex mutex_;
  std::map<std::string, Entry> tokens_ TL_GUARDED_BY(mutex_);
};

// 32 bytes of RandomBytes as 64 lower-case hexadecimal characters.
std::string NewToken();

}  // namespace tunlark::server
