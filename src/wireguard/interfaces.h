#pragma once

#include <string>
#include <vector>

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

// Takes each peer of `keys` off the interface; a failure is logged and the
// rest go on. The closing log line counts the peers removed together with
// `also_counted`, those the caller settled without a command.
void RemovePeers(platform::Host& host, const std::string& name,
                 const std::vector<std::string>& keys, int also_counted);

// Removes every peer of the interface; single failures are only logged.
Status clearAllPeers(platform::Host& host, const std::string& name);

}  // namespace tunlark::wireguard
