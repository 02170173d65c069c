#pragma once

#include <string>
#include <string_view>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"
#include "wireguard/traffic.h"

namespace tunlark::wireguard {

using database::Client;
using database::Database;
using database::Server;

// wg set IF peer KEY allowed-ips ADDRESS/32.
Status addPeerToWireGuard(platform::Host& host, const Server& server, const Client& client);

// wg set IF peer KEY remove.
Status removePeerFromWireGuard(platform::Host& host, const Server& server, const Client& client);

// Creates a client of the server `server_id`, appends it to db.Clients, adds
// its live peer when the server is enabled and rewrites the server's file.
// Fails before anything changes.
Result<Client> CreateClient(platform::Host& host, Database& db, const std::string& server_id,
                            const std::string& name, const std::string& comment);

// The steps of CreateClient once the record is made: the live peer when
// `server` is enabled, the entry at the end of db.Clients and the rewrite
// of the server's file.
void AppendClient(platform::Host& host, Database& db, const Server& server, const Client& client);

// Gives `client` (an entry of db.Clients) a fresh key pair: the live peer
// of an enabled client on an enabled server is swapped for the new key and
// the server's file rewritten. The device's old configuration stops
// working. Fails, changing nothing, when no key pair can be made. With
// `traffic`, the old peer's counters are queued there as a restart.
Status ReplaceClientKeys(platform::Host& host, Database& db, Client& client,
                         TrafficLedger* traffic = nullptr);

// Removes the client `client_id` with its live peer, forward rules and peer
// section. Always succeeds.
Status DeleteClient(platform::Host& host, Database& db, const std::string& client_id);

// Flips `client.Enabled` (an entry of db.Clients) and follows it with the
// live peer, the forward rules and the server's file. Always succeeds. With
// `traffic`, the peer's counters are read just before it goes or comes back
// and queued there as a restart.
Status ToggleClient(platform::Host& host, Database& db, Client& client,
                    TrafficLedger* traffic = nullptr);

// Makes the host follow the records again once an action on a client was
// taken back: `touched` is the client as the action left it on the host, `db`
// the records as they were before it. The live peer and the forward rules
// become those of the client's record in `db` (none when it has no such
// client), and its server's file is rewritten.
void FollowClientRecord(platform::Host& host, Database& db, const Client& touched);

// The configuration text of a client device, naming `endpoint` as the
// server's address; an error when a value fails CheckConfigValue, since the
// text runs on the user's device.
Result<std::string> ClientConfigText(const Server& server, const Client& client,
                                     std::string_view endpoint);

// ClientConfigText with the host's public address (GetServerEndpoint).
Result<std::string> GenerateClientConfig(platform::Host& host, const Server& server,
                                         const Client& client);

}  // namespace tunlark::wireguard
