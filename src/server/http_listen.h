#pragma once

#include <sys/socket.h>

#include <string>

#include "platform/error.h"

namespace tunlark::server {

// Binds and listens on the first address of `host`:`port` that takes it and
// returns its socket; the error is that of the last address tried.
Result<int> Listen(const std::string& host, int port);

// The port a listening socket is bound to, or -1.
int BoundPort(int fd);

// The peer's address as text; an IPv4 client of an IPv6 socket shows as IPv4.
void AddressText(const sockaddr_storage& addr, std::string& ip, int& port);

// The connection cap stays well below the descriptor limit, so that the
// panel's own files and host commands always find a descriptor.
size_t ConnectionCap(size_t wanted);

}  // namespace tunlark::server
