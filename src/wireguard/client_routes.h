#pragma once

#include <string>
#include <vector>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

using database::Client;
using database::Server;

// The allowed addresses of the client's peer: its own address as /32
// first, then the networks behind it.
std::vector<std::string> PeerAllowedIPs(const Client& client);

// Routes the networks through the server's interface, as wg-quick does for
// the allowed addresses it loads: ip -4 route add NETWORK dev IF. Failures
// are logged and passed over.
void AddNetworkRoutes(platform::Host& host, const Server& server,
                      const std::vector<std::string>& networks);

// ip -4 route del NETWORK dev IF for each network; failures are logged.
void RemoveNetworkRoutes(platform::Host& host, const Server& server,
                         const std::vector<std::string>& networks);

// Refuses networks that the host already routes elsewhere with the same
// prefix (ip -4 route show exact NETWORK): adding them through the
// interface would fail, and so would every later wg-quick up of the
// server. The error names the field and the device.
Status CheckNetworksUnrouted(platform::Host& host, const Server& server,
                             const std::vector<std::string>& networks);

// Follows a change of the networks behind an enabled client of an enabled
// server: the peer gets its new allowed addresses, routes of networks that
// went are removed and those of new ones added.
void ApplyNetworksChange(platform::Host& host, const Server& server, const Client& client,
                         const std::vector<std::string>& before);

}  // namespace tunlark::wireguard
