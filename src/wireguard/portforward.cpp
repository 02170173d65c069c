#include "wireguard/portforward.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "database/validation.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "wireguard/iptables.h"

namespace tunlark::wireguard {
namespace {

using database::PortForward;
using platform::Capture;
using platform::Log;
using platform::Logf;
using Argv = std::vector<std::string>;

std::vector<std::string> ProtocolList(const std::string& protocol) {
  if (protocol == "both") return {"tcp", "udp"};
  return {protocol};
}

// One packet-filter rule of a forward (iptables arguments): how it is made
// and how it is undone.
struct Rule {
  Argv add;
  Argv remove;
};

// The DNAT rule and the FORWARD rule for each protocol, in installation order.
std::vector<Rule> ForwardRules(const std::string& iface, const Client& client, int64_t port,
                               const std::string& protocol) {
  std::string dport = std::to_string(port);
  std::string target = client.Address + ":" + dport;
  std::vector<Rule> rules;
  for (const auto& p : ProtocolList(protocol)) {
    rules.push_back({{"-t", "nat", "-A", "PREROUTING", "-i", iface, "-p", p, "--dport", dport, "-j",
                      "DNAT", "--to-destination", target},
                     {"-t", "nat", "-D", "PREROUTING", "-i", iface, "-p", p, "--dport", dport, "-j",
                      "DNAT", "--to-destination", target}});
    rules.push_back(
        {{"-I", "FORWARD", "1", "-p", p, "-d", client.Address, "--dport", dport, "-j", "ACCEPT"},
         {"-D", "FORWARD", "-p", p, "-d", client.Address, "--dport", dport, "-j", "ACCEPT"}});
  }
  return rules;
}

// Installs a forward's rules, stopping at the first failure. `added` receives
// the undo command of every rule that went in, so a caller can take them out.
Status InstallRules(platform::Host& host, const Client& client, int64_t port,
                    const std::string& protocol, std::vector<Argv>& added) {
  Logf("    🔀 Применяю проброс порта {} ({})", port, protocol);
  std::string iface = platform::GetDefaultInterface(host);
  for (auto& rule : ForwardRules(iface, client, port, protocol)) {
    auto run = RunIPTables(host, rule.add);
    if (!run.ok()) {
      Logf("    ⚠️  Ошибка: {} (output: {})", run.error->message, run.output);
      return Fail(*run.error);
    }
    added.push_back(std::move(rule.remove));
  }
  Log("    ✅ Проброс порта настроен");
  return {};
}

// Deleting a rule that is not there fails; that is expected and passed over.
void RunQuietly(platform::Host& host, const Argv& argv) {
  (void)RunIPTables(host, argv, Capture::kNone);
}

bool Conflicts(const PortForward& existing, int64_t port, const std::string& protocol) {
  if (existing.Port != port) return false;
  return existing.Protocol == "both" || protocol == "both" || existing.Protocol == protocol;
}

// The first forward with exactly this port and protocol text.
auto FindForward(Client& client, int64_t port, const std::string& protocol) {
  return std::find_if(
      client.PortForwards.begin(), client.PortForwards.end(),
      [&](const PortForward& f) { return f.Port == port && f.Protocol == protocol; });
}

}  // namespace

Status CheckForwardFree(const Database& db, int64_t port, const std::string& protocol) {
  for (const auto& other : db.Clients) {
    for (const auto& forward : other.PortForwards) {
      if (Conflicts(forward, port, protocol)) {
        return Fail(fmt::format("порт {}/{} уже используется", port, protocol));
      }
    }
  }
  return {};
}

Status AddPortForward(platform::Host& host, Database& db, Client& client, int64_t port,
                      const std::string& protocol, const std::string& description) {
  if (auto free = CheckForwardFree(db, port, protocol); !free) return free;

  bool was_null = client.PortForwards.null();
  client.PortForwards.push_back({port, protocol, description});
  if (!client.Enabled) return {};

  std::vector<Argv> added;
  if (auto installed = InstallRules(host, client, port, protocol, added); !installed) {
    // Undo in reverse so that the request leaves the host and the list as
    // they were.
    for (auto it = added.rbegin(); it != added.rend(); ++it) RunQuietly(host, *it);
    client.PortForwards.erase(client.PortForwards.end() - 1);
    if (was_null) client.PortForwards.SetNull();
    return installed;
  }
  return {};
}

Status RemovePortForward(platform::Host& host, Client& client, int64_t port,
                         const std::string& protocol) {
  auto it = FindForward(client, port, protocol);
  if (it == client.PortForwards.end()) return Fail("проброс порта не найден");
  // Also for a disabled client: a rule left behind would shadow a later
  // forward of the same port.
  removePortForwardRules(host, client, port, protocol);
  client.PortForwards.erase(it);
  return {};
}

Status UpdatePortForward(Client& client, int64_t port, const std::string& protocol,
                         const std::string& description) {
  auto it = FindForward(client, port, protocol);
  if (it == client.PortForwards.end()) return Fail("проброс порта не найден");
  it->Description = description;
  return {};
}

void ApplyAllPortForwards(platform::Host& host, const Client& client) {
  if (!client.Enabled) return;
  for (const auto& forward : client.PortForwards) {
    // Stored by an older version; a rule for it would be refused or wrong.
    if (!database::IsValidPort(forward.Port)) {
      Logf(
          "    ⚠️  Проброс порта {} пропущен: порт вне диапазона 1-65535",
          forward.Port);
      continue;
    }
    if (auto applied = applyPortForwardRules(host, client, forward.Port, forward.Protocol);
        !applied) {
      Logf("    ⚠️  Ошибка проброса порта {}: {}", forward.Port,
           applied.error().message);
    }
  }
}

void RemoveAllPortForwardRules(platform::Host& host, const Client& client) {
  for (const auto& forward : client.PortForwards) {
    removePortForwardRules(host, client, forward.Port, forward.Protocol);
  }
}

Status applyPortForwardRules(platform::Host& host, const Client& client, int64_t port,
                             const std::string& protocol) {
  std::vector<Argv> added;
  return InstallRules(host, client, port, protocol, added);
}

void removePortForwardRules(platform::Host& host, const Client& client, int64_t port,
                            const std::string& protocol) {
  std::string iface = platform::GetDefaultInterface(host);
  for (const auto& rule : ForwardRules(iface, client, port, protocol))
    RunQuietly(host, rule.remove);
}

}  // namespace tunlark::wireguard
