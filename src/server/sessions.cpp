/*
 * Keeps login tokens in a map from token to expiry and peer, with one mutex taken inside each
 * operation. Create sweeps out expired entries before it adds one, and Valid erases the expired
 * token it is asked about. Time comes in from the caller as `now`, and a token counts as expired
 * from the exact instant of its expiry.
 */
#include "server/sessions.h"

#include "platform/crypto.h"

namespace tunlark::server {

std::string NewToken() { return platform::Hex(platform::RandomBytes(32)); }

std::string Sessions::Create(std::string_view peer, Clock::time_point now) {
  // Made before the lock is taken, so other session calls do not wait for it.
  std::string token = NewToken();
  platform::MutexLock lock(mutex_);
  std::erase_if(tokens_, [now](const auto& entry) { return entry.second.expiry <= now; });
  tokens_[token] = Entry{now + kLifetime, std::string(peer)};
  return token;
}

bool Sessions::Valid(const std::string& token, std::string_view peer, Clock::time_point now) {
  platform::MutexLock lock(mutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  if (it->second.expiry <= now) {
    tokens_.erase(it);
    return false;
  }
  return it->second.peer == peer;
}

void Sessions::Remove(const std::string& token, std::string_view peer) {
  platform::MutexLock lock(mutex_);
  auto it = tokens_.find(token);
  if (it != tokens_.end() && it->second.peer == peer) tokens_.erase(it);
}

// A `keep` that matches no entry ends every session.
void Sessions::RemoveAllBut(const std::string& keep) {
  platform::MutexLock lock(mutex_);
  std::erase_if(tokens_, [&keep](const auto& entry) { return entry.first != keep; });
}

void Sessions::Clear() {
  platform::MutexLock lock(mutex_);
  tokens_.clear();
}

size_t Sessions::size() const {
  platform::MutexLock lock(mutex_);
  return tokens_.size();
}

}  // namespace tunlark::server
