/*
 * Opens the listening socket, turns socket addresses into text and port, and works out how many
 * connections the process may hold. Failures come back as -1, with a text from `Listen`.
 * `BoundPort` goes through `AddressText`, so both read the port the same way.
 */
#include "server/http_listen.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.h"
#include "platform/process_limits.h"

namespace tunlark::server {
namespace {

// Descriptors kept free for everything else: files, pipes of host commands.
constexpr size_t kReservedDescriptors = 64;

}  // namespace

int Listen(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // A null host together with `AI_PASSIVE` asks for the wildcard address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = fmt::format("lookup {}: {}", host, LowerFirst(::gai_strerror(rc)));
    return -1;
  }
  // Stands in if no address is tried, and is not cleared on success: go by the return value.
  error = "bind: failed";
  int listening = -1;
  for (addrinfo* ai = found; ai && listening < 0; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      error = "socket: " + ErrnoText(errno);
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second panel bind the
    // port that a running one holds.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // The text is taken before `close` below, which may change `errno`.
      error = "bind: " + ErrnoText(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      error = "listen: " + ErrnoText(errno);
    } else {
      listening = fd;
      // Skips the `close`, which is for failed sockets only; the loop condition then ends the
      // search.
      continue;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return listening;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  std::string ip;
  int port = -1;
  AddressText(addr, ip, port);
  return port;
}

// For any other family `ip` becomes empty and `port` keeps its value, which is how the -1 in
// `BoundPort` survives.
void AddressText(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    // A mapped address carries the IPv4 one in its last four bytes, from index 12.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// With a limit of 1024 the reserve is 256, so 1000 wanted gives 768; with 100 it is 64, leaving
// 36. The result is at least 1, even for 0 wanted.
size_t ConnectionCap(size_t wanted) {
  size_t limit = platform::DescriptorLimit();
  size_t reserve = std::max(kReservedDescriptors, limit / 4);
  size_t room = limit > reserve ? limit - reserve : 1;
  return std::max<size_t>(1, std::min(wanted, room));
}

}  // namespace tunlark::server
