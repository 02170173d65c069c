#pragma once

#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// The one place where the argument lists of wg and wg-quick are written.
// Each runs its tool through host.Runner() and returns the run; logging is
// the caller's.

// wg-quick up IFACE, with the output the caller wants to show on failure.
platform::CommandResult WgQuickUp(platform::Host& host, const std::string& iface,
                                  platform::Capture capture);

// wg-quick down IFACE, output discarded.
platform::CommandResult WgQuickDown(platform::Host& host, const std::string& iface);

// wg set IFACE peer KEY allowed-ips A,B,…: adds the peer or replaces its
// addresses; combined output.
platform::CommandResult WgSetPeer(platform::Host& host, const std::string& iface,
                                  const std::string& key,
                                  const std::vector<std::string>& allowed_ips);

// wg set IFACE peer KEY remove.
platform::CommandResult WgRemovePeer(platform::Host& host, const std::string& iface,
                                     const std::string& key, platform::Capture capture);

// The listings of wg show, standard output only: the running interfaces,
// and an interface's peer keys, their allowed addresses and its dump.
platform::CommandResult WgShowInterfaces(platform::Host& host);
platform::CommandResult WgShowPeers(platform::Host& host, const std::string& iface);
platform::CommandResult WgShowAllowedIPs(platform::Host& host, const std::string& iface);
platform::CommandResult WgShowDump(platform::Host& host, const std::string& iface);

// wg genkey, and wg pubkey fed `private_key`: a key on standard output.
platform::CommandResult WgGenKey(platform::Host& host);
platform::CommandResult WgPubKey(platform::Host& host, const std::string& private_key);

}  // namespace tunlark::wireguard
