/*
 * Turns each wg or wg-quick operation into an argument list, hands it to the host's command runner
 * and returns the result uninterpreted. No state is kept between calls, and the functions differ
 * in their arguments and in which output they capture.
 */
#include "wireguard/wg_tools.h"

#include "platform/text.h"

namespace tunlark::wireguard {
namespace {

using platform::Capture;
using platform::CommandResult;

// Standard output alone is captured, so that error text cannot mix with a listing that is parsed.
CommandResult WgShow(platform::Host& host, const std::string& iface, const char* listing) {
  return host.Runner().Run({"wg", "show", iface, listing}, Capture::kStdout);
}

}  // namespace

CommandResult WgQuickUp(platform::Host& host, const std::string& iface, Capture capture) {
  return host.Runner().Run({"wg-quick", "up", iface}, capture);
}

CommandResult WgQuickDown(platform::Host& host, const std::string& iface) {
  return host.Runner().Run({"wg-quick", "down", iface}, Capture::kNone);
}

// The addresses form one comma-separated argument. wg replaces the peer's whole list with it, so
// pass every address to keep, not just a new one.
CommandResult WgSetPeer(platform::Host& host, const std::string& iface, const std::string& key,
                        const std::vector<std::string>& allowed_ips) {
  return host.Runner().Run(
      {"wg", "set", iface, "peer", key, "allowed-ips", platform::Join(allowed_ips, ",")},
      Capture::kCombined);
}

CommandResult WgRemovePeer(platform::Host& host, const std::string& iface, const std::string& key,
                           Capture capture) {
  return host.Runner().Run({"wg", "set", iface, "peer", key, "remove"}, capture);
}

CommandResult WgShowInterfaces(platform::Host& host) {
  return host.Runner().Run({"wg", "show", "interfaces"}, Capture::kStdout);
}

CommandResult WgShowPeers(platform::Host& host, const std::string& iface) {
  return WgShow(host, iface, "peers");
}

CommandResult WgShowAllowedIPs(platform::Host& host, const std::string& iface) {
  return WgShow(host, iface, "allowed-ips");
}

// The dump's first line holds the interface's private key, so keep it out of logs.
CommandResult WgShowDump(platform::Host& host, const std::string& iface) {
  return WgShow(host, iface, "dump");
}

CommandResult WgGenKey(platform::Host& host) {
  return host.Runner().Run({"wg", "genkey"}, Capture::kStdout);
}

// wg pubkey reads the key from standard input; as an argument it would show in process listings.
CommandResult WgPubKey(platform::Host& host, const std::string& private_key) {
  return host.Runner().Run({"wg", "pubkey"}, Capture::kStdout, private_key);
}

}  // namespace tunlark::wireguard
