#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

#include "platform/error.h"

namespace tunlark::platform {

// The ports on which the host itself takes traffic from outside: listening
// TCP sockets and unconnected (bound) UDP sockets, IPv4 and IPv6. Sockets
// bound to a loopback address are left out: nothing from another machine
// reaches them, so a forward cannot take them away.
struct ListeningPorts {
  std::set<int64_t> tcp;
  std::set<int64_t> udp;
  bool operator==(const ListeningPorts&) const = default;
};

// The local ports of the rows of one /proc/net/{tcp,tcp6,udp,udp6} table
// whose state is `state` (hex as the table prints it: "0A" for a TCP
// listener, "07" for an unconnected UDP socket). Rows that do not parse are
// passed over.
std::set<int64_t> ParseSocketTable(std::string_view table, std::string_view state);

// Reads tcp, tcp6, udp and udp6 under `proc_net` (the caller's network
// namespace for "/proc/net"). A table that does not exist (IPv6 switched
// off) counts as empty; any other read failure is an error.
Result<ListeningPorts> ReadListeningPorts(const std::filesystem::path& proc_net = "/proc/net");

}  // namespace tunlark::platform
