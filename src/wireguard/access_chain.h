#pragma once

#include <string>
#include <vector>

#include "database/client_policy.h"
#include "database/models.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// The panel's own filter chain of one interface, "tunlark-IF". FORWARD jumps
// to it first for every packet that enters the interface; it only drops
// (isolation, destinations outside a client's rules) or returns, so what it
// lets through goes on to the usual FORWARD rules.
std::string AccessChainName(const std::string& iface);

// Where a client's packets come from: its address. Networks behind the
// client are further sources of the same client.
std::vector<std::string> ClientSources(const database::Client& client);

// The DNS servers the client's configuration names, as "a.b.c.d/32".
std::vector<std::string> ConfiguredDns(const database::Server& server,
                                       const database::Client& client);

// Whether the enabled server needs its chain: it isolates its clients, or an
// enabled client of it has access rules.
bool WantsAccessChain(const database::Server& server, const database::Database& db,
                      const database::Policies& policies);

// The rules of `chain` for the server, as iptables arguments ("-A" CHAIN
// ...), in order.
std::vector<std::vector<std::string>> AccessChainRules(const std::string& chain,
                                                       const database::Server& server,
                                                       const database::Database& db,
                                                       const database::Policies& policies);

// Builds the server's chain beside the live one and puts its jump first in
// FORWARD before the old chain goes, so that no packet passes unchecked
// meanwhile. Failures are logged.
void InstallAccessChain(platform::Host& host, const database::Server& server,
                        const database::Database& db, const database::Policies& policies);

// Takes the interface's jump and chain out, silently.
void RemoveAccessChain(platform::Host& host, const std::string& iface);

}  // namespace tunlark::wireguard
