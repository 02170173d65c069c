/*
 * Turns a parsed wg-quick configuration into a server and its clients in two steps. PlanImport
 * only reads: it fills an ImportPlan with what would be created, with conflicts that forbid the
 * import and with losses that merely tell the user what stays behind. CommitImport refuses a plan
 * with conflicts, derives the server's public key, creates the server and only then appends the
 * clients. Its helpers rely on that refusal, since a peer with an address conflict carries an
 * empty address.
 */
#include "wireguard/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "database/validation.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "platform/text.h"
#include "platform/time.h"
#include "wireguard/client.h"
#include "wireguard/keys.h"
#include "wireguard/server.h"

namespace tunlark::wireguard {
namespace {

using database::ShownText;

// Accepts "wg" followed by digits alone, such as "wg0" or "wg12". Linux interface names hold at
// most 15 characters, hence the upper bound; the lower one asks for at least one digit.
bool IsWgName(std::string_view name) {
  if (name.size() < 3 || name.size() > 15 || !name.starts_with("wg")) return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name no server uses and no configuration file has: the new file must
// never replace one, whoever wrote it.
bool IsFreeName(const platform::Paths& paths, const Database& db, const std::string& name) {
  return std::none_of(db.Servers.begin(), db.Servers.end(),
                      [&](const Server& s) { return s.Interface == name; }) &&
         !platform::Exists(paths.InterfaceConfig(name));
}

std::string ChooseInterface(const platform::Paths& paths, const Database& db,
                            std::string_view stem) {
  if (IsWgName(stem) && IsFreeName(paths, db, std::string(stem))) return std::string(stem);
  // Stops at the first free name: with wg0 in the database and a configuration file for wg1 on
  // disk, the result is wg2.
  for (size_t n = 0;; ++n) {
    std::string name = fmt::format("wg{}", n);
    if (IsFreeName(paths, db, name)) return name;
  }
}

// The server's address: the file's first IPv4 address, "/24" added when it
// has no mask, as the create route does. The other addresses are lost.
std::string ServerAddress(const database::WgQuickConfig& config, ImportPlan& plan) {
  std::string address;
  for (const auto& entry : config.addresses) {
    if (address.empty() && entry.find(':') == std::string::npos) {
      address = entry;
      continue;
    }
    plan.losses.push_back(fmt::format(
        "Address {}: не переносится, у сервера панели один IPv4-адрес /24", ShownText(entry)));
  }
  if (address.empty()) {
    plan.conflicts.push_back("Address: нет IPv4-адреса сервера");
    return address;
  }
  if (address.find('/') == std::string::npos) address += "/24";
  return address;
}

// "10.8.0." and the server's own host number of a valid "10.8.0.1/24".
struct Subnet {
  std::string prefix;
  int64_t own = 0;
};

std::optional<Subnet> SubnetOf(const std::string& address) {
  const std::string host = address.substr(0, address.find('/'));
  if (!platform::IsDottedIPv4(host)) return std::nullopt;
  const size_t dot = host.rfind('.');
  return Subnet{host.substr(0, dot + 1), platform::ParseInt64(host.substr(dot + 1)).value_or(0)};
}

// The peer's one address in the subnet ("/32" or bare); the rest of its
// AllowedIPs is lost.
std::optional<std::string> PeerAddress(const database::WgQuickPeer& peer, const Subnet& subnet,
                                       const std::string& name, ImportPlan& plan) {
  std::optional<std::string> address;
  for (const auto& entry : peer.allowed_ips) {
    std::string host = entry;
    if (host.ends_with("/32")) host.resize(host.size() - 3);
    if (!address && platform::IsDottedIPv4(host) && host.starts_with(subnet.prefix)) {
      address = host;
      continue;
    }
    plan.losses.push_back(fmt::format("{}: AllowedIPs {} не переносится", name, ShownText(entry)));
  }
  return address;
}

void PlanPeers(const database::WgQuickConfig& config, const std::optional<Subnet>& subnet,
               ImportPlan& plan) {
  // Both maps lead to the name of the first peer that used a value. emplace leaves an existing
  // entry alone, so the lookup in the error text names that earlier peer.
  std::map<std::string, std::string> by_address, by_key;
  int index = 0;
  for (const auto& peer : config.peers) {
    ++index;
    ImportedPeer imported;
    imported.line = peer.line;
    // The index counts named peers too, so an unnamed third peer becomes "Клиент 3".
    imported.name = peer.name.empty() ? fmt::format("Клиент {}", index) : peer.name;
    imported.public_key = peer.public_key;
    const std::string shown = platform::EscapeControls(imported.name);
    const std::string who = fmt::format("{} (строка {})", shown, peer.line);
    if (!by_key.emplace(peer.public_key, shown).second) {
      plan.conflicts.push_back(
          fmt::format("{}: тот же PublicKey, что у клиента {}", who, by_key[peer.public_key]));
    }
    if (subnet) {
      auto address = PeerAddress(peer, *subnet, shown, plan);
      // The host number is what follows the prefix, 5 for 10.8.0.5. In a /24, 0 is the network and
      // 255 the broadcast address; 1 is refused as well, even when the server uses another number.
      // An address that fails a test below is not stored and adds a conflict, which stops the
      // commit.
      const auto number =
          address ? platform::ParseInt64(address->substr(subnet->prefix.size())) : std::nullopt;
      if (!address) {
        plan.conflicts.push_back(
            fmt::format("{}: в AllowedIPs нет адреса /32 из подсети {}0/24", who, subnet->prefix));
      } else if (!number || *number < 2 || *number > 254 || *number == subnet->own) {
        plan.conflicts.push_back(
            fmt::format("{}: адрес {} не может быть адресом клиента (2–254, кроме адреса сервера)",
                        who, *address));
      } else if (!by_address.emplace(*address, shown).second) {
        plan.conflicts.push_back(
            fmt::format("{}: адрес {} уже у клиента {}", who, *address, by_address[*address]));
      } else {
        imported.address = *address;
      }
    }
    if (!peer.preshared_key.empty()) {
      plan.losses.push_back(fmt::format(
          "{}: PresharedKey не переносится — устройство не подключится, пока не получит новую "
          "конфигурацию",
          shown));
    }
    for (const auto& setting : peer.dropped) {
      plan.losses.push_back(
          fmt::format("{}: {} = {} не переносится", shown, setting.key, ShownText(setting.value)));
    }
    plan.peers.push_back(std::move(imported));
  }
}

void PlanDroppedSettings(const database::WgQuickConfig& config, ImportPlan& plan) {
  for (const auto& setting : config.dropped) {
    const bool hook = setting.key.starts_with("Pre") || setting.key.starts_with("Post");
    plan.losses.push_back(
        hook ? fmt::format("{} = {}: команда не переносится и не выполняется, панель ставит свои "
                           "правила NAT",
                           setting.key, ShownText(setting.value))
             : fmt::format("{} = {}: не переносится", setting.key, ShownText(setting.value)));
  }
}

// One more than the highest host number among the peers, and at least 2: peers 2 and 5 give 6,
// passing over 3 and 4. The plan must be free of conflicts, because substr throws when it starts
// past the end of an empty address.
int64_t NextHostNumber(const ImportPlan& plan, const Subnet& subnet) {
  int64_t next = 2;
  for (const auto& peer : plan.peers) {
    auto number = platform::ParseInt64(peer.address.substr(subnet.prefix.size()));
    if (number) next = std::max(next, *number + 1);
  }
  return next;
}

// A client ID after `last`: the creation time `now`, moved on past `last`.
std::string NextClientID(std::string& last, const platform::Time& now) {
  std::string id = std::to_string(now.UnixNanos());
  // Compares decimal texts as numbers: the shorter is smaller, and equal lengths compare by
  // character. With the clock at 100 and `last` "100" the result is "101", and the next call at
  // the same instant gives "102".
  if (!last.empty() && (id.size() < last.size() || (id.size() == last.size() && id <= last))) {
    id = std::to_string(*platform::ParseInt64(last) + 1);
  }
  last = id;
  return id;
}

}  // namespace

ImportPlan PlanImport(const platform::Paths& paths, const Database& db,
                      const database::WgQuickConfig& config, std::string_view stem,
                      const std::string& name) {
  ImportPlan plan;
  plan.interface = ChooseInterface(paths, db, stem);
  plan.name = name.empty() ? plan.interface : name;
  plan.listen_port = config.listen_port;
  plan.dns = config.dns;
  plan.private_key = config.private_key;
  plan.address = ServerAddress(config, plan);
  // An empty address already has its own conflict from ServerAddress, so validating it would only
  // add a second message.
  if (!plan.address.empty()) {
    if (auto valid = database::ValidateServerConfig(db, plan.address, plan.listen_port); !valid) {
      plan.conflicts.push_back(valid.error().message);
    }
  }
  PlanDroppedSettings(config, plan);
  std::optional<Subnet> subnet;
  // Only in a /24 do the first three octets spell the whole network, which the prefix comparison
  // in PlanPeers relies on.
  if (plan.address.ends_with("/24")) subnet = SubnetOf(plan.address);
  PlanPeers(config, subnet, plan);
  if (!plan.peers.empty()) {
    plan.losses.push_back(fmt::format(
        "Клиентов без закрытого ключа: {}. Их устройства работают со своими конфигурациями, "
        "но панель не выдаст им конфигурацию и QR, пока ключ не заменён",
        plan.peers.size()));
  }
  return plan;
}

std::string JoinConflicts(const ImportPlan& plan) {
  std::string text;
  for (const auto& conflict : plan.conflicts) text += (text.empty() ? "" : "; ") + conflict;
  return text;
}

Result<Server> CommitImport(platform::Host& host, Database& db, const ImportPlan& plan) {
  if (!plan.conflicts.empty()) return Fail(JoinConflicts(plan));
  auto public_key = wireguard::PublicKeyOf(host, plan.private_key);
  if (!public_key) return Fail(public_key.error());
  for (const auto& peer : plan.peers) {
    // The plan compared the peers' keys with one another, but the server's public key is known
    // only now.
    if (peer.public_key == *public_key) {
      return Fail(fmt::format("{}: PublicKey клиента совпадает с ключом сервера",
                              platform::EscapeControls(peer.name)));
    }
  }

  // The server and its clients are made at one instant.
  const platform::Time now = platform::LocalTime(host.Clock().Wall());
  const wireguard::KeyPair keys{plan.private_key, *public_key};
  auto server = CreateServerWithKeys(host, plan.interface, keys, plan.name, plan.address,
                                     plan.listen_port, plan.dns, now);
  if (!server) {
    // The name was chosen free of files, so the one there now is the import's.
    (void)platform::RemoveFile(host.paths.InterfaceConfig(plan.interface));
    return Fail(server.error());
  }
  // Addresses below the peers' stay theirs: new clients come after them.
  server->NextClientIP = NextHostNumber(plan, *SubnetOf(plan.address));
  db.Servers.push_back(*server);
  // This reference points into db.Servers, so no server may be added while the clients are being
  // appended.
  const Server& stored = db.Servers.back();

  // The clients' IDs follow the server's, which has the same instant.
  std::string last_id = stored.ID;
  for (const auto& peer : plan.peers) {
    database::Client client;
    client.ID = NextClientID(last_id, now);
    client.ServerID = stored.ID;
    client.Name = peer.name;
    client.PublicKey = peer.public_key;
    client.Address = peer.address;
    client.Enabled = true;
    client.CreatedAt = now;
    AppendClient(host, db, stored, client);
  }
  return stored;
}

}  // namespace tunlark::wireguard
