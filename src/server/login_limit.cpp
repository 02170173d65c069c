/*
 * Tracks recent login failures in a hash map keyed by address, next to a list that orders the same
 * addresses by last failure, so the stalest can be evicted without a search. Callers ask Allowed
 * first, then report the outcome to Failed or Succeeded. Each entry holds the iterator of its own
 * list node, so the two containers change together under mutex_.
 */
#include "server/login_limit.h"

#include <algorithm>

namespace tunlark::server {

LoginLimiter::Limits LoginLimiter::Defaults() {
  return {TUNLARK_LOGIN_MAX_FAILURES, std::chrono::seconds(TUNLARK_LOGIN_WINDOW_SECONDS),
          TUNLARK_LOGIN_MAX_ADDRESSES};
}

bool LoginLimiter::Allowed(std::string_view address, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) return true;
  const auto& failures = it->second.failures;
  return failures.size() < limits_.max_failures || now >= failures.back() + limits_.window;
}

bool LoginLimiter::Failed(std::string_view address, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  std::string key(address);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (limits_.max_addresses == 0) return false;
    while (entries_.size() >= limits_.max_addresses) Drop(entries_.find(by_age_.front()));
    by_age_.push_back(key);
    it = entries_.emplace(key, Entry{{}, std::prev(by_age_.end())}).first;
  } else {
    by_age_.splice(by_age_.end(), by_age_, it->second.age);
  }
  auto& failures = it->second.failures;
  // Once a block has run out, even the newest failure is a full window old, so all are erased and
  // the count restarts at 1.
  std::erase_if(failures, [&](Clock::time_point t) { return t + limits_.window <= now; });
  failures.push_back(now);
  if (failures.size() > limits_.max_failures) failures.erase(failures.begin());
  return failures.size() == limits_.max_failures;
}

void LoginLimiter::Succeeded(std::string_view address) {
  platform::MutexLock lock(mutex_);
  if (auto it = entries_.find(std::string(address)); it != entries_.end()) Drop(it);
}

size_t LoginLimiter::size() const {
  platform::MutexLock lock(mutex_);
  return entries_.size();
}

void LoginLimiter::Drop(std::unordered_map<std::string, Entry>::iterator it) {
  // The list node goes first: its iterator lives in the entry that the next line destroys.
  by_age_.erase(it->second.age);
  entries_.erase(it);
}

}  // namespace tunlark::server
