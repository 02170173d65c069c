#pragma once

#include <cstdint>
#include <string>

#include "database/keys.h"
#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

using database::Client;
using database::Database;
using database::Server;

// Sets the PostUp and PostDown rules the panel gives every server: forwarding
// through the interface and NAT out of `nat`, the host's default interface.
void SetInterfaceRules(Server& server, const std::string& nat);

// The interface configuration file of `server`: the interface section and
// one peer section per enabled client of the server, in client-list order.
std::string InterfaceConfigText(const Server& server, const Database& db);

// Makes keys, picks a free interface name, writes the configuration file and
// brings the interface up. The record is returned, not added to `db`.
Result<Server> CreateServer(platform::Host& host, const Database& db, const std::string& name,
                            const std::string& address, int64_t port, const std::string& dns);

// The steps of CreateServer after the key pair and the interface name are
// chosen: the NAT interface, the record, IP forwarding, the file and the
// start. A failed start leaves the file behind.
Result<Server> CreateServerWithKeys(platform::Host& host, const std::string& iface,
                                    const database::KeyPair& keys, const std::string& name,
                                    const std::string& address, int64_t port,
                                    const std::string& dns);

// Rewrites the server's configuration file from the record and `db`.
Status UpdateServerConfig(platform::Host& host, const Server& server, const Database& db);

// Takes an enabled server's interface down or a disabled one's up, and flips
// Enabled only on success.
Status ToggleServer(platform::Host& host, Server& server);

// Takes the interface down when enabled and deletes its configuration file;
// the error is the deletion's.
Status DeleteServer(platform::Host& host, const Server& server);

}  // namespace tunlark::wireguard
