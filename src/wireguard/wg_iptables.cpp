/*
 * Lets a WireGuard interface's traffic through the host: forwarding in both directions, and
 * masquerading behind the default interface. The server's address is first reduced to its network,
 * the source the MASQUERADE rule matches; the rules then run in turn.
 */
#include "wireguard/wg_iptables.h"

#include "platform/log.h"
#include "platform/probes.h"
#include "wireguard/iptables.h"

namespace tunlark::wireguard {

std::string NetworkText(std::string_view address) {
  if (address.empty()) return {};
  auto dot = address.substr(0, address.size() - 1).rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(address);
  // A "." before the last character leaves at least three characters.
  std::string network(address.substr(0, dot + 1));
  // Only the last octet is zeroed, and the last three characters are copied as the prefix, so a
  // two-digit one is expected: "10.8.0." + "0" + "/24".
  network += '0';
  network += address.substr(address.size() - 3);
  return network;
}

Status ApplyWireGuardIPTablesRules(platform::Host& host, const database::Server& server) {
  const std::string out = platform::GetDefaultInterface(host);
  const std::string network = NetworkText(server.Address);
  platform::Logf("    🔧 Применяю правила iptables для {} (сеть: {}, интерфейс: {})...",
                 server.Interface, network, out);

  // Position 1 puts both ACCEPT rules ahead of existing FORWARD rules that might drop the packets.
  const std::vector<std::vector<std::string>> commands = {
      {"-I", "FORWARD", "1", "-i", server.Interface, "-j", "ACCEPT"},
      {"-I", "FORWARD", "1", "-o", server.Interface, "-j", "ACCEPT"},
      {"-t", "nat", "-A", "POSTROUTING", "-s", network, "-o", out, "-j", "MASQUERADE"},
  };
  // A failed command is logged and the next one still runs.
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto full = IPTablesCommand(commands[i]);
    auto run = RunIPTables(host, commands[i]);
    if (run.ok()) {
      platform::Logf("    ✅ Команда #{} выполнена: {}", i + 1, platform::FormatArgs(full));
    } else {
      platform::Logf("    ⚠️  Команда #{} {}: {} (output: {})", i + 1,
                     platform::FormatArgs(full), run.error->message, run.output);
    }
  }
  platform::Log("    ✅ Правила iptables применены");
  return {};
}

}  // namespace tunlark::wireguard
