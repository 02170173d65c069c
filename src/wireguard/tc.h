#pragma once

#include <string>
#include <vector>

#include "database/client_policy.h"
#include "database/models.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// Per-client speed limits with tc. Download (what leaves the interface
// toward a client) is shaped by an HTB class per limited client, matched by
// its address; everything else leaves unclassified and unshaped. Upload
// (what arrives from a client) is redirected, for limited clients only, to
// the IFB device "ifb-IF" and shaped there the same way by source address.

// The IFB device that carries the interface's limited uploads.
std::string UploadDevice(const std::string& iface);

// Whether the enabled server has an enabled client with a speed limit.
bool WantsShaping(const database::Server& server, const database::Database& db,
                  const database::Policies& policies);

// The commands that clear the interface's shaping (full argument lists,
// tool first); each may fail when there is nothing to clear.
std::vector<std::vector<std::string>> ClearShapingCommands(const std::string& iface);

// The commands that set up the server's shaping on a clear interface.
std::vector<std::vector<std::string>> ShapingCommands(const database::Server& server,
                                                      const database::Database& db,
                                                      const database::Policies& policies);

// Clears the interface's shaping and sets it up anew; failures are logged.
void ApplyShaping(platform::Host& host, const database::Server& server,
                  const database::Database& db, const database::Policies& policies);

// Clears it, silently.
void ClearShaping(platform::Host& host, const std::string& iface);

}  // namespace tunlark::wireguard
