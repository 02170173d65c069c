#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"
#include "wireguard/keys.h"

namespace tunlark::wireguard {

using database::Client;
using database::Database;
using database::Server;

// Sets the PostUp and PostDown rules the panel gives every server: forwarding
// through the interface and NAT out of `nat`, the host's default interface.
void SetInterfaceRules(Server& server, const std::string& nat);

// No error when `value` can stand as the value of `key` on one line of a
// WireGuard file (an interface file or a client's configuration): no control
// character and no Unicode line separator, which would end the line and let
// the rest start a line or a section of its own (a NUL ends the text for C
// readers). Every writer of such a file refuses a value that fails it.
Status CheckConfigValue(std::string_view key, std::string_view value);

// The interface configuration file of `server`: the interface section and
// one peer section per enabled client of the server, in client-list order;
// an error when a value fails CheckConfigValue.
Result<std::string> InterfaceConfigText(const Server& server, const Database& db);

// Makes keys, picks a free interface name, writes the configuration file and
// brings the interface up. The record is returned, not added to `db`.
Result<Server> CreateServer(platform::Host& host, const Database& db, const std::string& name,
                            const std::string& address, int64_t port, const std::string& dns);

// The steps of CreateServer after the key pair and the interface name are
// chosen: the NAT interface, the record made at `now` (its ID and creation
// time), IP forwarding, the file and the start. A failed start leaves the
// file behind.
Result<Server> CreateServerWithKeys(platform::Host& host, const std::string& iface,
                                    const wireguard::KeyPair& keys, const std::string& name,
                                    const std::string& address, int64_t port,
                                    const std::string& dns, const platform::Time& now);

// Rewrites the server's configuration file from the record and `db`; refuses
// an interface name other than "wg" and a number, and a text that
// InterfaceConfigText refuses, writing nothing.
Status UpdateServerConfig(platform::Host& host, const Server& server, const Database& db);

// Takes an enabled server's interface down or a disabled one's up, and flips
// Enabled only on success.
Status ToggleServer(platform::Host& host, Server& server);

// Takes the interface down when enabled and deletes its configuration file;
// the error is the deletion's.
Status DeleteServer(platform::Host& host, const Server& server);

// Brings a deleted server back on the host once its deletion was taken back
// (`server` and its clients are in `db` again): its file, its interface when
// enabled, and the forward rules of its enabled clients.
void RestoreDeletedServer(platform::Host& host, const Server& server, const Database& db);

}  // namespace tunlark::wireguard
