/*
 * Refuses forwards that would take a port from the host itself, testing stored values first, then
 * the live listening sockets, and stops at the first conflict.
 */
#include "wireguard/reserved_ports.h"

#include <fmt/format.h>

namespace tunlark::wireguard {
namespace {

bool HasTcp(const std::string& protocol) { return protocol == "tcp" || protocol == "both"; }
bool HasUdp(const std::string& protocol) { return protocol == "udp" || protocol == "both"; }

}  // namespace

// An absent `panel_port` compares unequal to every number, so the panel test then refuses nothing.
Status CheckHostPort(platform::Host& host, const database::Database& db,
                     std::optional<int64_t> panel_port, int64_t port, const std::string& protocol) {
  // A DNAT rule for these would send the traffic meant for the host (the
  // admin's password, the tunnels, SSH) to a client.
  if (HasTcp(protocol) && panel_port == port) {
    return Fail(fmt::format("порт {}/tcp занят панелью управления", port));
  }
  if (HasUdp(protocol)) {
    // Disabled servers count too, since ToggleServer can bring them up on this port later.
    for (const auto& server : db.Servers) {
      if (server.ListenPort == port) {
        return Fail(fmt::format("порт {}/udp занят сервером WireGuard {}", port, server.Interface));
      }
    }
  }
  auto listening = host.ListeningPortsNow();
  // When the listening ports can't be read the forward is refused, not let through unchecked.
  if (!listening) {
    return Fail(fmt::format("не удалось проверить порты хоста: {}", listening.error().message));
  }
  if (HasTcp(protocol) && listening->tcp.contains(port)) {
    return Fail(fmt::format("порт {}/tcp прослушивается самим хостом", port));
  }
  if (HasUdp(protocol) && listening->udp.contains(port)) {
    return Fail(fmt::format("порт {}/udp прослушивается самим хостом", port));
  }
  return {};
}

}  // namespace tunlark::wireguard
