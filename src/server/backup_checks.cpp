#include "server/backup_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "database/password.h"
#include "database/validation.h"
#include "database/wgquick.h"
#include "platform/probes.h"
#include "platform/text.h"
#include "server/field_limits.h"
#include "wireguard/portforward.h"
#include "wireguard/reserved_ports.h"
#include "wireguard/server.h"

namespace tunlark::server {
namespace {

using database::Client;
using database::Server;

// Longest record id: the panel's own are 19 digits of nanoseconds.
constexpr size_t kMaxIdBytes = 32;
constexpr size_t kMaxEndpointBytes = 64;
constexpr size_t kMaxUsernameBytes = 64;
constexpr int64_t kFirstClientHost = 2;
constexpr int64_t kLastClientHost = 254;

// No error when a text field passes; otherwise the problem, as "missing". Text that goes into
// files, pages and logs may hold no control character at all.
Status CheckText(const std::string& value, const FieldLimit& limit, bool required) {
  if (required && value.empty()) return Invalid("missing");
  if (value.size() > limit.max_bytes)
    return Invalid(fmt::format("longer than {} bytes", limit.max_bytes));
  if (database::HasControlCharacters(value)) return Invalid("holds a control character");
  return {};
}

Status CheckId(const std::string& id) {
  if (id.empty()) return Invalid("missing");
  if (id.size() > kMaxIdBytes) return Invalid(fmt::format("longer than {} bytes", kMaxIdBytes));
  bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!plain) return Invalid("must be letters and digits");
  return {};
}

// "wg" and a decimal number: the only names the panel gives, and the only
// ones its writers build a path from.
Status CheckInterface(const std::string& name) {
  if (!database::IsValidInterfaceName(name)) return Invalid("must be wg and a number");
  return {};
}

Status CheckKey(const std::string& key) {
  if (!database::IsWireGuardKey(key)) return Invalid("must be base64 of 32 bytes");
  return {};
}

std::string Where(const char* list, size_t index) {
  return fmt::format("db.json: {}[{}]", list, index);
}

std::unexpected<Error> Problem(const std::string& record, std::string_view field,
                               std::string_view problem) {
  return Invalid(fmt::format("{}: {}: {}", record, field, problem));
}
std::unexpected<Error> Problem(const std::string& record, std::string_view field,
                               const Error& problem) {
  return Problem(record, field, problem.message);
}

Status CheckServer(const Server& server, const std::string& where,
                   const database::Database& accepted) {
  if (auto p = CheckId(server.ID); !p) return Problem(where, "id", p.error());
  if (auto p = CheckText(server.Name, kServerNameLimit, true); !p)
    return Problem(where, "name", p.error());
  if (auto p = CheckInterface(server.Interface); !p) return Problem(where, "interface", p.error());
  if (auto p = CheckKey(server.PrivateKey); !p) return Problem(where, "private_key", p.error());
  if (auto p = CheckKey(server.PublicKey); !p) return Problem(where, "public_key", p.error());
  if (!database::IsValidPort(server.ListenPort))
    return Problem(where, "listen_port", "Invalid port");
  if (auto valid = database::ValidateServerConfig(accepted, server.Address, server.ListenPort);
      !valid) {
    const bool port = valid.error().message.starts_with("порт");
    return Problem(where, port ? "listen_port" : "address", valid.error().message);
  }
  if (auto p = CheckText(server.DNS, kDnsLimit, false); !p) return Problem(where, "dns", p.error());
  if (server.NextClientIP < 0 || server.NextClientIP > kLastClientHost + 1) {
    return Problem(where, "next_client_ip", "out of range");
  }
  return {};
}

// The client's address must be a host of its server's /24 that the panel
// could have handed out: neither the server's own nor another client's.
Status CheckAddress(const Client& client, const Server& server, std::set<std::string>& taken) {
  if (!platform::IsDottedIPv4(client.Address)) return Invalid("must be a dotted IPv4 address");
  auto own = platform::Split(server.Address.substr(0, server.Address.find('/')), '.');
  auto mine = platform::Split(client.Address, '.');
  if (!std::equal(own.begin(), own.begin() + 3, mine.begin())) {
    return Invalid("outside the server's subnet " + server.Address);
  }
  auto host_number = platform::ParseInt64(mine[3]);
  if (!host_number || *host_number < kFirstClientHost || *host_number > kLastClientHost ||
      mine[3] == own[3]) {
    return Invalid("not a client address of the server's subnet");
  }
  if (!taken.insert(client.Address).second) return Invalid("used by another client");
  return {};
}

Status CheckForward(platform::Host& host, const database::PortForward& forward,
                    const std::string& where, const database::Database& db,
                    const database::Database& accepted,
                    const std::vector<std::optional<int64_t>>& panel_ports) {
  if (!database::IsValidPort(forward.Port)) return Problem(where, "port", "Invalid port");
  if (forward.Protocol != "tcp" && forward.Protocol != "udp" && forward.Protocol != "both") {
    return Problem(where, "protocol", "Protocol must be tcp, udp or both");
  }
  if (auto p = CheckText(forward.Description, kDescriptionLimit, false); !p) {
    return Problem(where, "description", p.error());
  }
  if (auto free = wireguard::CheckForwardFree(accepted, forward.Port, forward.Protocol); !free) {
    return Problem(where, "port", free.error().message);
  }
  for (const auto& panel_port : panel_ports) {
    if (auto free = wireguard::CheckHostPort(host, db, panel_port, forward.Port, forward.Protocol);
        !free) {
      return Problem(where, "port", free.error().message);
    }
  }
  return {};
}

Status CheckClient(platform::Host& host, const Client& client, const std::string& where,
                   const database::Database& db,
                   const std::map<std::string, const Server*>& servers,
                   std::map<std::string, std::set<std::string>>& addresses,
                   database::Database& accepted,
                   const std::vector<std::optional<int64_t>>& panel_ports) {
  if (auto p = CheckId(client.ID); !p) return Problem(where, "id", p.error());
  auto server = servers.find(client.ServerID);
  if (server == servers.end()) return Problem(where, "server_id", "names no server of the backup");
  if (auto p = CheckText(client.Name, kClientNameLimit, true); !p)
    return Problem(where, "name", p.error());
  if (auto p = CheckText(client.Comment, kCommentLimit, false); !p) {
    return Problem(where, "comment", p.error());
  }
  // An imported device's key stays on the device: its record holds none.
  if (!client.PrivateKey.empty()) {
    if (auto p = CheckKey(client.PrivateKey); !p) return Problem(where, "private_key", p.error());
  }
  if (auto p = CheckKey(client.PublicKey); !p) return Problem(where, "public_key", p.error());
  if (auto p = CheckAddress(client, *server->second, addresses[client.ServerID]); !p) {
    return Problem(where, "address", p.error());
  }
  if (client.RxBytes < 0 || client.TxBytes < 0) return Problem(where, "rx_bytes", "negative");
  if (auto p = CheckText(client.Endpoint, {"Endpoint", kMaxEndpointBytes}, false); !p) {
    return Problem(where, "endpoint", p.error());
  }
  Client& kept = accepted.Clients.back();
  for (size_t i = 0; i < client.PortForwards.size(); ++i) {
    const auto& forward = client.PortForwards[i];
    if (auto problem = CheckForward(host, forward, fmt::format("{}.port_forwards[{}]", where, i),
                                    db, accepted, panel_ports);
        !problem) {
      return problem;
    }
    kept.PortForwards.push_back(forward);
  }
  return {};
}

}  // namespace

Status CheckBackupConfig(const database::Config& config) {
  if (!ValidPort(config.Port)) return Invalid("config.json: port: Invalid port");
  if (!platform::IsDottedIPv4(config.Address)) {
    return Invalid("config.json: address: must be a dotted IPv4 address");
  }
  if (auto p = CheckText(config.Username, {"Username", kMaxUsernameBytes}, true); !p) {
    return Invalid("config.json: username: " + p.error().message);
  }
  if (config.Password.empty()) return Invalid("config.json: password: missing");
  return {};
}

Status CheckBackupRecords(platform::Host& host, const database::Database& db,
                          const database::Config& config,
                          std::optional<int64_t> running_panel_port) {
  // Each record is checked against those before it, as if the routes had
  // created them one by one.
  database::Database accepted;
  std::map<std::string, const Server*> servers;
  std::set<std::string> interfaces;
  for (size_t i = 0; i < db.Servers.size(); ++i) {
    const Server& server = db.Servers[i];
    std::string where = Where("servers", i);
    if (auto problem = CheckServer(server, where, accepted); !problem) return problem;
    if (!interfaces.insert(server.Interface).second) {
      return Problem(where, "interface", "used by another server");
    }
    if (!servers.emplace(server.ID, &server).second) return Problem(where, "id", "not unique");
    accepted.Servers.push_back(server);
  }
  std::vector<std::optional<int64_t>> panel_ports = {platform::ParseInt64(config.Port)};
  if (running_panel_port && running_panel_port != panel_ports[0]) {
    panel_ports.push_back(running_panel_port);
  }
  std::set<std::string> client_ids;
  std::map<std::string, std::set<std::string>> addresses;
  for (size_t i = 0; i < db.Clients.size(); ++i) {
    const Client& client = db.Clients[i];
    std::string where = Where("clients", i);
    Client bare = client;
    bare.PortForwards = {};
    accepted.Clients.push_back(bare);
    if (auto problem =
            CheckClient(host, client, where, db, servers, addresses, accepted, panel_ports);
        !problem) {
      return problem;
    }
    if (!client_ids.insert(client.ID).second) return Problem(where, "id", "not unique");
  }
  return {};
}

void ReplaceInterfaceRules(database::Database& db, const std::string& nat) {
  for (auto& server : db.Servers) wireguard::SetInterfaceRules(server, nat);
}

}  // namespace tunlark::server
