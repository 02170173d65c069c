#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"

namespace tunlark::server {

// Failed logins per client address. After `max_failures` failures within
// `window`, the address is refused until `window` after its last failure;
// a success clears it. Attempts refused while blocked do not count. The
// table holds at most `max_addresses`: the address whose last failure is
// oldest goes first. Has a lock of its own.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t max_failures;
    std::chrono::seconds window;
    size_t max_addresses;
  };
  static Limits Defaults();

  explicit LoginLimiter(Limits limits = Defaults()) : limits_(limits) {}

  // False while `address` is blocked: such an attempt is answered as a
  // failure without looking at the password.
  bool Allowed(std::string_view address, Clock::time_point now);

  // Counts a failed attempt; true when this failure blocks the address.
  bool Failed(std::string_view address, Clock::time_point now);

  // A successful login: the address starts afresh.
  void Succeeded(std::string_view address);

  size_t size() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // oldest first, within the window
    std::list<std::string>::iterator age;     // place in by_age_
  };
  void Drop(std::unordered_map<std::string, Entry>::iterator it) TL_REQUIRES(mutex_);

  const Limits limits_;
  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ TL_GUARDED_BY(mutex_);
  std::list<std::string> by_age_ TL_GUARDED_BY(mutex_);  // last failure oldest first
};

}  // namespace tunlark::server
