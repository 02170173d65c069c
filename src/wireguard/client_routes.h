#pragma once

#include <string>
#include <vector>

#include "database/models.h"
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

// Follows a change of the networks behind an enabled client of an enabled
// server: the peer gets its new allowed addresses, routes of networks that
// went are removed and those of new ones added.
void ApplyNetworksChange(platform::Host& host, const Server& server, const Client& client,
                         const std::vector<std::string>& before);

}  // namespace tunlark::wireguard
