#include "server/sessions.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace tunlark::server {

std::string NewToken() {
  unsigned char bytes[32];
  size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secure source there is no safe token to hand out.
      throw std::runtime_error(fmt::format("getrandom: errno {}", errno));
    }
    done += static_cast<size_t>(n);
  }
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

std::string Sessions::Create(std::string_view peer, Clock::time_point now) {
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
