#include "wireguard/reserved_ports.h"

#include <fmt/format.h>

namespace tunlark::wireguard {
namespace {

bool HasTcp(const std::string& protocol) { return protocol == "tcp" || protocol == "both"; }
bool HasUdp(const std::string& protocol) { return protocol == "udp" || protocol == "both"; }

}  // namespace

Status CheckHostPort(platform::Host& host, const database::Database& db,
                     std::optional<int64_t> panel_port, int64_t port, const std::string& protocol) {
  // A DNAT rule for these would send the traffic meant for the host (the
  // admin's password, the tunnels, SSH) to a client.
  if (HasTcp(protocol) && panel_port == port) {
    return Fail(fmt::format("Port {}/tcp is the panel's own port", port));
  }
  if (HasUdp(protocol)) {
    for (const auto& server : db.Servers) {
      if (server.ListenPort == port) {
        return Fail(
            fmt::format("Port {}/udp is taken by WireGuard server {}", port, server.Interface));
      }
    }
  }
  auto listening = host.ListeningPortsNow();
  if (!listening) {
    return Fail(fmt::format("Failed to check the host's ports: {}", listening.error().message));
  }
  if (HasTcp(protocol) && listening->tcp.contains(port)) {
    return Fail(fmt::format("Port {}/tcp is in use by the host itself", port));
  }
  if (HasUdp(protocol) && listening->udp.contains(port)) {
    return Fail(fmt::format("Port {}/udp is in use by the host itself", port));
  }
  return {};
}

}  // namespace tunlark::wireguard
