/*
 * Turns access policies into iptables rules and swaps them in for one interface. AccessChainRules
 * only builds argument lists from the records, while InstallAccessChain runs them into a second
 * chain, hooks that into FORWARD, removes the old chain and takes over its name. Rule order
 * carries the meaning, because the first match that returns or drops ends the walk through the
 * chain. A packet that matches no rule returns to FORWARD.
 */
#include "wireguard/access_chain.h"

#include "platform/log.h"
#include "platform/text.h"
#include "wireguard/iptables.h"

namespace tunlark::wireguard {
namespace {

using database::AccessRule;
using Argv = std::vector<std::string>;

// "tcp" and "udp" for a port rule without a protocol; one of them otherwise.
std::vector<std::string> Protocols(const AccessRule& rule) {
  if (rule.protocol.empty()) return {"tcp", "udp"};
  return {rule.protocol};
}

// Equal bounds give a single port, 443 to 443 becoming "443"; 8000 to 8010 becomes "8000:8010",
// the range form of --dport.
std::string PortText(const AccessRule& rule) {
  if (rule.port_from == rule.port_to) return std::to_string(rule.port_from);
  return std::to_string(rule.port_from) + ":" + std::to_string(rule.port_to);
}

// What one restricted source may start: replies, its DNS, its rules; the
// rest is dropped.
void AppendRestriction(std::vector<Argv>& rules, const std::string& chain,
                       const std::string& source, const std::vector<std::string>& dns,
                       const std::vector<AccessRule>& allowed) {
  // Goes first so that a restricted client can still answer connections opened towards it;
  // otherwise the closing DROP would take its replies.
  rules.push_back(
      {"-A", chain, "-s", source, "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "RETURN"});
  for (const auto& server : dns) {
    // DNS falls back to TCP when an answer does not fit into UDP, so both are opened.
    for (const char* protocol : {"udp", "tcp"}) {
      rules.push_back({"-A", chain, "-s", source, "-d", server, "-p", protocol, "--dport", "53",
                       "-j", "RETURN"});
    }
  }
  for (const auto& rule : allowed) {
    // A port_from of 0 marks a rule without ports: it opens the whole network for every protocol,
    // and the rule's protocol is not looked at.
    if (rule.port_from == 0) {
      rules.push_back({"-A", chain, "-s", source, "-d", rule.network, "-j", "RETURN"});
      continue;
    }
    for (const auto& protocol : Protocols(rule)) {
      rules.push_back({"-A", chain, "-s", source, "-d", rule.network, "-p", protocol, "--dport",
                       PortText(rule), "-j", "RETURN"});
    }
  }
  // Must stay last for this source, since a RETURN appended after it would never be reached.
  rules.push_back({"-A", chain, "-s", source, "-j", "DROP"});
}

bool RunLogged(platform::Host& host, const Argv& argv) {
  auto run = RunIPTables(host, argv);
  if (!run.ok()) {
    platform::Logf("    ⚠️  Команда {}: {} (output: {})",
                   platform::FormatArgs(IPTablesCommand(argv)), run.error->message, run.output);
  }
  return run.ok();
}

// For steps that may fail in normal use, such as deleting a chain that does not exist.
bool RunQuietly(platform::Host& host, const Argv& argv) {
  return RunIPTables(host, argv, platform::Capture::kNone).ok();
}

}  // namespace

std::string AccessChainName(const std::string& iface) { return "tunlark-" + iface; }

std::vector<std::string> ClientSources(const database::Client& client) {
  if (client.Address.empty()) return {};
  std::vector<std::string> sources = {client.Address + "/32"};
  sources.insert(sources.end(), client.Settings.Networks.begin(), client.Settings.Networks.end());
  return sources;
}

std::vector<std::string> ConfiguredDns(const database::Server& server,
                                       const database::Client& client) {
  std::vector<std::string> servers;
  // A DNS of the client's own (or none) takes the server's place.
  std::string list = client.Settings.DNS.value_or(server.DNS);
  for (char& c : list) {
    if (c == ',') c = ' ';
  }
  for (const auto& word : platform::Fields(list)) {
    if (word.find_first_of("/:") != std::string::npos) continue;
    auto parsed = database::ParseAccessRule(word);
    if (parsed) servers.push_back(parsed->network);
  }
  return servers;
}

bool WantsAccessChain(const database::Server& server, const database::Database& db,
                      const database::Policies& policies) {
  if (!server.Enabled) return false;
  if (policies.isolated_servers.contains(server.ID)) return true;
  for (const auto& client : db.Clients) {
    if (client.ServerID == server.ID && client.Enabled && policies.RulesOf(client.ID)) return true;
  }
  return false;
}

std::vector<Argv> AccessChainRules(const std::string& chain, const database::Server& server,
                                   const database::Database& db,
                                   const database::Policies& policies) {
  std::vector<Argv> rules;
  // Client to client, and to the networks behind clients, all leave
  // through the same interface.
  if (policies.isolated_servers.contains(server.ID)) {
    // Stands ahead of the client rules, so no client's own RETURN can open a way around the
    // isolation.
    rules.push_back({"-A", chain, "-o", server.Interface, "-j", "DROP"});
  }
  for (const auto& client : db.Clients) {
    if (client.ServerID != server.ID || !client.Enabled) continue;
    const auto* allowed = policies.RulesOf(client.ID);
    // Null leaves the client unrestricted. A list that is present but empty still restricts it, to
    // replies and DNS.
    if (allowed == nullptr) continue;
    const auto dns = ConfiguredDns(server, client);
    for (const auto& source : ClientSources(client)) {
      AppendRestriction(rules, chain, source, dns, *allowed);
    }
  }
  return rules;
}

void InstallAccessChain(platform::Host& host, const database::Server& server,
                        const database::Database& db, const database::Policies& policies) {
  const std::string live = AccessChainName(server.Interface);
  // Linux interface names have at most 15 characters, so this name reaches 8 + 15 + 4 = 27, just
  // within the 28 that iptables accepts. A longer prefix or suffix would break long interface
  // names.
  const std::string next = live + "-new";
  const Argv jump = {"-I", "FORWARD", "1", "-i", server.Interface, "-j", next};
  // The order matters: iptables refuses to delete a chain that still holds rules or that a jump
  // still refers to.
  auto drop_next = [&] {
    (void)RunQuietly(host, {"-D", "FORWARD", "-i", server.Interface, "-j", next});
    (void)RunQuietly(host, {"-F", next});
    (void)RunQuietly(host, {"-X", next});
  };
  // A chain left over from a rebuild that stopped half-way goes first.
  if (!RunQuietly(host, {"-N", next})) {
    drop_next();
    if (!RunLogged(host, {"-N", next})) return;
  }
  const auto rules = AccessChainRules(next, server, db, policies);
  for (const auto& rule : rules) (void)RunLogged(host, rule);
  // Without the new jump the old chain keeps guarding the interface.
  if (!RunLogged(host, jump)) {
    drop_next();
    return;
  }
  // The old chain has to go before the rename, because -E refuses a name in use. The new jump
  // follows its chain through the rename, so a later RemoveAccessChain finds it under the live
  // name.
  RemoveAccessChain(host, server.Interface);
  (void)RunLogged(host, {"-E", next, live});
  platform::Logf(
      "    🛡️  Правила доступа для {} обновлены (правил: {})",
      server.Interface, rules.size());
}

void RemoveAccessChain(platform::Host& host, const std::string& iface) {
  const std::string chain = AccessChainName(iface);
  (void)RunQuietly(host, {"-D", "FORWARD", "-i", iface, "-j", chain});
  (void)RunQuietly(host, {"-F", chain});
  (void)RunQuietly(host, {"-X", chain});
}

}  // namespace tunlark::wireguard
