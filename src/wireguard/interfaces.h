#pragma once

#include <string>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

using database::Database;
using database::Server;

// Rewrites the configuration file, brings the interface up with wg-quick and
// applies the forwarding and NAT rules.
Status startInterface(platform::Host& host, const Server& server, const Database& db);

// wg-quick down NAME.
Status stopInterface(platform::Host& host, const std::string& name);

// wg-quick down NAME (result ignored), then deletes its configuration file.
Status removeInterface(platform::Host& host, const std::string& name);

// Removes every peer of the interface; single failures are only logged.
Status clearAllPeers(platform::Host& host, const std::string& name);

}  // namespace tunlark::wireguard
