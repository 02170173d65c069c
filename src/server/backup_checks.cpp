/*
 * Decides whether a backup's configuration and records are acceptable and stops at the first
 * problem, given as text that names the record and field; an empty result means it passed.
 * CheckBackupRecords replays the records into a database that starts empty, accepted: a server
 * joins it after its checks, a client goes in without its forwards, and each forward is added once
 * it is found free. Servers come first because clients are looked up by server id. The small
 * helpers return the bare problem, and their callers add the place with Problem.
 */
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
// A client's last octet runs from 2 to 254; in a /24, 0 is the network and 255 the broadcast
// address.
constexpr int64_t kFirstClientHost = 2;
constexpr int64_t kLastClientHost = 254;

// "PROBLEM" for a text field, or nothing when it passes. Text that goes into
// files, pages and logs may hold no control character at all.
std::optional<std::string> TextProblem(const std::string& value, const FieldLimit& limit,
                                       bool required) {
  // An empty optional field passes, as the tests below find nothing in it. Length is in bytes, so
  // a Cyrillic letter in UTF-8 takes two.
  if (required && value.empty()) return "missing";
  if (value.size() > limit.max_bytes) return fmt::format("longer than {} bytes", limit.max_bytes);
  if (database::HasControlCharacters(value)) return "holds a control character";
  return std::nullopt;
}

std::optional<std::string> IdProblem(const std::string& id) {
  if (id.empty()) return "missing";
  if (id.size() > kMaxIdBytes) return fmt::format("longer than {} bytes", kMaxIdBytes);
  // Plain ASCII ranges keep the result independent of the locale and refuse the bytes of
  // multi-byte characters.
  bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!plain) return "must be letters and digits";
  return std::nullopt;
}

// "wg" and a decimal number: the only names the panel gives, and the only
// ones its writers build a path from.
std::optional<std::string> InterfaceProblem(const std::string& name) {
  if (!database::IsValidInterfaceName(name)) return "must be wg and a number";
  return std::nullopt;
}

std::optional<std::string> KeyProblem(const std::string& key) {
  if (!database::IsWireGuardKey(key)) return "must be base64 of 32 bytes";
  return std::nullopt;
}

std::string Where(const char* list, size_t index) {
  return fmt::format("db.json: {}[{}]", list, index);
}

// Builds the text from the outside in: Where("clients", 2) with the field "id" and the problem
// "missing" gives "db.json: clients[2]: id: missing".
std::string Problem(const std::string& record, std::string_view field, std::string_view problem) {
  return fmt::format("{}: {}: {}", record, field, problem);
}

// Expects accepted to hold the servers before this one and not the server itself, or it would be
// compared with its own record. That the id and the interface are unique is tested by
// CheckBackupRecords.
std::optional<std::string> CheckServer(const Server& server, const std::string& where,
                                       const database::Database& accepted) {
  if (auto p = IdProblem(server.ID)) return Problem(where, "id", *p);
  if (auto p = TextProblem(server.Name, kServerNameLimit, true)) return Problem(where, "name", *p);
  if (auto p = InterfaceProblem(server.Interface)) return Problem(where, "interface", *p);
  if (auto p = KeyProblem(server.PrivateKey)) return Problem(where, "private_key", *p);
  if (auto p = KeyProblem(server.PublicKey)) return Problem(where, "public_key", *p);
  if (!database::IsValidPort(server.ListenPort))
    return Problem(where, "listen_port", "Invalid port");
  if (auto valid = database::ValidateServerConfig(accepted, server.Address, server.ListenPort);
      !valid) {
    const bool port = valid.error().message.starts_with("порт");
    return Problem(where, port ? "listen_port" : "address", valid.error().message);
  }
  if (auto p = TextProblem(server.DNS, kDnsLimit, false)) return Problem(where, "dns", *p);
  // 0 to 255 pass: 255 is one past the last client host, where a counter stands after 254.
  if (server.NextClientIP < 0 || server.NextClientIP > kLastClientHost + 1) {
    return Problem(where, "next_client_ip", "out of range");
  }
  return std::nullopt;
}

// The client's address must be a host of its server's /24 that the panel
// could have handed out: neither the server's own nor another client's.
std::optional<std::string> AddressProblem(const Client& client, const Server& server,
                                          std::set<std::string>& taken) {
  // Must come first: the code below reads the address by position, and mine[3] exists only when
  // there are four parts.
  if (!platform::IsDottedIPv4(client.Address)) return "must be a dotted IPv4 address";
  auto own = platform::Split(server.Address.substr(0, server.Address.find('/')), '.');
  auto mine = platform::Split(client.Address, '.');
  if (!std::equal(own.begin(), own.begin() + 3, mine.begin())) {
    return "outside the server's subnet " + server.Address;
  }
  auto host_number = platform::ParseInt64(mine[3]);
  if (!host_number || *host_number < kFirstClientHost || *host_number > kLastClientHost ||
      mine[3] == own[3]) {
    return "not a client address of the server's subnet";
  }
  // Tests and records in one step: second is false when an earlier client of the same server holds
  // the address.
  if (!taken.insert(client.Address).second) return "used by another client";
  return std::nullopt;
}

std::optional<std::string> CheckForward(platform::Host& host, const database::PortForward& forward,
                                        const std::string& where, const database::Database& db,
                                        const database::Database& accepted,
                                        const std::vector<std::optional<int64_t>>& panel_ports) {
  if (!database::IsValidPort(forward.Port)) return Problem(where, "port", "Invalid port");
  if (forward.Protocol != "tcp" && forward.Protocol != "udp" && forward.Protocol != "both") {
    return Problem(where, "protocol", "Protocol must be tcp, udp or both");
  }
  if (auto p = TextProblem(forward.Description, kDescriptionLimit, false)) {
    return Problem(where, "description", *p);
  }
  // Compared with accepted, which holds the forwards of earlier clients and the earlier ones of
  // this client, so the later of two clashing forwards is the one reported.
  if (auto free = wireguard::CheckForwardFree(accepted, forward.Port, forward.Protocol); !free) {
    return Problem(where, "port", free.error().message);
  }
  for (const auto& panel_port : panel_ports) {
    // Unlike the test above, this one gets the whole backup, and it runs once for each port the
    // panel may listen on.
    if (auto free = wireguard::CheckHostPort(host, db, panel_port, forward.Port, forward.Protocol);
        !free) {
      return Problem(where, "port", free.error().message);
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckClient(platform::Host& host, const Client& client,
                                       const std::string& where, const database::Database& db,
                                       const std::map<std::string, const Server*>& servers,
                                       std::map<std::string, std::set<std::string>>& addresses,
                                       database::Database& accepted,
                                       const std::vector<std::optional<int64_t>>& panel_ports) {
  if (auto p = IdProblem(client.ID)) return Problem(where, "id", *p);
  // The server is found before the address is tested, because AddressProblem needs its subnet.
  auto server = servers.find(client.ServerID);
  if (server == servers.end()) return Problem(where, "server_id", "names no server of the backup");
  if (auto p = TextProblem(client.Name, kClientNameLimit, true)) return Problem(where, "name", *p);
  if (auto p = TextProblem(client.Comment, kCommentLimit, false)) {
    return Problem(where, "comment", *p);
  }
  // An imported device's key stays on the device: its record holds none.
  if (!client.PrivateKey.empty()) {
    if (auto p = KeyProblem(client.PrivateKey)) return Problem(where, "private_key", *p);
  }
  if (auto p = KeyProblem(client.PublicKey)) return Problem(where, "public_key", *p);
  // Addresses are kept in one set per server id; operator[] makes an empty set for a server's
  // first client.
  if (auto p = AddressProblem(client, *server->second, addresses[client.ServerID])) {
    return Problem(where, "address", *p);
  }
  if (client.RxBytes < 0 || client.TxBytes < 0) return Problem(where, "rx_bytes", "negative");
  if (auto p = TextProblem(client.Endpoint, {"Endpoint", kMaxEndpointBytes}, false)) {
    return Problem(where, "endpoint", *p);
  }
  // The caller has just appended this client's copy without forwards, so back() is this client.
  // The reference stays valid because accepted.Clients does not grow during this call.
  Client& kept = accepted.Clients.back();
  for (size_t i = 0; i < client.PortForwards.size(); ++i) {
    const auto& forward = client.PortForwards[i];
    if (auto problem = CheckForward(host, forward, fmt::format("{}.port_forwards[{}]", where, i),
                                    db, accepted, panel_ports)) {
      return problem;
    }
    // Added only after it passed, so that the next forward is tested against it: a second tcp
    // forward of the same port then meets the first.
    kept.PortForwards.push_back(forward);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckBackupConfig(const database::Config& config) {
  if (!ValidPort(config.Port)) return "config.json: port: Invalid port";
  if (!platform::IsDottedIPv4(config.Address)) {
    return "config.json: address: must be a dotted IPv4 address";
  }
  if (auto p = TextProblem(config.Username, {"Username", kMaxUsernameBytes}, true)) {
    return "config.json: username: " + *p;
  }
  // Only its presence is tested here, not the form of the stored text.
  if (config.Password.empty()) return "config.json: password: missing";
  return std::nullopt;
}

std::optional<std::string> CheckBackupRecords(platform::Host& host, const database::Database& db,
                                              const database::Config& config,
                                              std::optional<int64_t> running_panel_port) {
  // Each record is checked against those before it, as if the routes had
  // created them one by one.
  database::Database accepted;
  // Points into db.Servers, which is const here and so does not move while the clients are
  // checked.
  std::map<std::string, const Server*> servers;
  std::set<std::string> interfaces;
  for (size_t i = 0; i < db.Servers.size(); ++i) {
    const Server& server = db.Servers[i];
    std::string where = Where("servers", i);
    if (auto problem = CheckServer(server, where, accepted)) return problem;
    // Entered after CheckServer, so a malformed name is reported as such and not as a duplicate.
    if (!interfaces.insert(server.Interface).second) {
      return Problem(where, "interface", "used by another server");
    }
    if (!servers.emplace(server.ID, &server).second) return Problem(where, "id", "not unique");
    accepted.Servers.push_back(server);
  }
  std::vector<std::optional<int64_t>> panel_ports = {platform::ParseInt64(config.Port)};
  // Covers the port in the backup and the one in use now. With 8080 in config.json and the panel
  // on 9090, forwards are tested against both; when the two are equal, once is enough.
  if (running_panel_port && running_panel_port != panel_ports[0]) {
    panel_ports.push_back(running_panel_port);
  }
  std::set<std::string> client_ids;
  std::map<std::string, std::set<std::string>> addresses;
  for (size_t i = 0; i < db.Clients.size(); ++i) {
    const Client& client = db.Clients[i];
    std::string where = Where("clients", i);
    Client bare = client;
    // The forwards are left out and come back one at a time in CheckClient. If they were already
    // in accepted, a client's forward would be compared with itself.
    bare.PortForwards = {};
    accepted.Clients.push_back(bare);
    if (auto problem =
            CheckClient(host, client, where, db, servers, addresses, accepted, panel_ports)) {
      return problem;
    }
    // Client ids are compared across all servers, not within one.
    if (!client_ids.insert(client.ID).second) return Problem(where, "id", "not unique");
  }
  return std::nullopt;
}

void ReplaceInterfaceRules(database::Database& db, const std::string& nat) {
  for (auto& server : db.Servers) wireguard::SetInterfaceRules(server, nat);
}

}  // namespace tunlark::server
