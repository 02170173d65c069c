#include <fmt/format.h>

#include <algorithm>

#include "database/client_settings.h"
#include "database/guard.h"
#include "database/json.h"
#include "database/store.h"
#include "database/validation.h"
#include "platform/text.h"
#include "server/audit.h"
#include "server/auth_tokens.h"
#include "server/field_limits.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/lookup.h"
#include "server/notify_hooks.h"
#include "server/policy.h"
#include "wireguard/portforward.h"
#include "wireguard/server.h"

namespace tunlark::server {
namespace {

using database::DatabaseGuard;
using database::Server;

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// True when a server other than `self` listens on `port`.
bool PortTakenByOther(const database::Database& db, const Server& self, int64_t port) {
  return std::any_of(db.Servers.begin(), db.Servers.end(),
                     [&](const Server& s) { return &s != &self && s.ListenPort == port; });
}

// True when name and DNS fit their caps; otherwise the 400 is answered.
bool ServerTextFits(Response& res, const std::string& name, const std::string& dns) {
  return FieldFits(res, name, kServerNameLimit) && FieldFits(res, dns, kDnsLimit);
}

// True when the subnet of a new server at `address` overlaps a network that
// the host routes to a client.
bool SubnetBehindClient(const database::Database& db, const std::string& address) {
  Server probe;
  probe.Address = address;
  auto subnet = database::ServerNetwork(probe);
  return subnet && database::OverlapsClientNetworks(db, *subnet);
}

}  // namespace

void HandleServers(App& app, const Request& req, Response& res) {
  std::string list;
  {
    database::DatabaseGuard db(app.database);
    database::WriteJsonArray(
        db->Servers, [](const Server&) { return true; }, false, list);
  }
  if (ReadOnlyRequest(app, req)) list = database::WithoutPrivateKeys(list);
  JsonTextReply(res, list);
}

void HandleCreateServer(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string name = FormValue(req, "name");
  std::string address = FormValue(req, "address");
  std::string port_text = FormValue(req, "port");
  std::string dns = FormValue(req, "dns");
  if (name.empty() || address.empty() || port_text.empty() || HasLineBreak(dns)) {
    return ErrorReply(res, 400, "Missing required fields");
  }
  if (!ServerTextFits(res, name, dns)) return;
  if (address.find('/') == std::string::npos) address += "/24";
  auto port = ValidPort(port_text);
  if (!port) return ErrorReply(res, 400, "Invalid port");

  database::DatabaseGuard db(app.database);
  if (auto valid = database::ValidateServerConfig(*db, address, *port); !valid) {
    return ErrorReply(res, 400, valid.error().message);
  }
  if (SubnetBehindClient(*db, address)) return ErrorReply(res, 400, "подсеть уже используется");
  Undo undo(db);
  auto server = wireguard::CreateServer(app.host, *db, name, address, *port, dns);
  if (!server) return ErrorReply(res, 500, "Failed to create server: " + server.error().message);
  db->Servers.push_back(*server);
  NoteAuditObject("server", server->ID, server->Name);
  undo.Then([&app, made = *server](database::Database&) {
    (void)wireguard::DeleteServer(app.host, made);
  });
  // Its PostUp rules went in above the other servers' jumps.
  ReseatAccessChains(app, *db, CurrentPolicies(app));
  if (!undo.SaveOrReply(app, res)) return;
  JsonTextReply(res, database::EncodeRecord(*server, false));
}

void HandleUpdateServer(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");
  std::string name = FormValue(req, "name");
  std::string port_text = FormValue(req, "port");
  std::string dns = FormValue(req, "dns");

  WithServer(app, res, id, [&](const DatabaseGuard& db, Server& server) {
    if (!ServerTextFits(res, name, dns)) return;
    // An empty port keeps the old one; any other text is read as the create
    // route reads it. A number outside the port range would be wrapped by
    // wg, and a port of another server would keep one of the two from
    // starting at the next restart.
    std::optional<int64_t> port;
    if (!port_text.empty()) {
      port = ValidPort(port_text);
      if (!port) return ErrorReply(res, 400, "Invalid port");
    }
    if (port && PortTakenByOther(*db, server, *port)) {
      return ErrorReply(res, 400, fmt::format("порт {} уже используется", *port));
    }
    Undo undo(db);
    if (!name.empty()) server.Name = name;
    if (port) server.ListenPort = *port;
    if (!dns.empty()) server.DNS = dns;

    // The file is rewritten again by the next change of this server's clients.
    (void)wireguard::UpdateServerConfig(app.host, server, *db);
    undo.Then([&app, id](database::Database& records) {
      if (const Server* old = database::FindServer(records, id)) {
        (void)wireguard::UpdateServerConfig(app.host, *old, records);
      }
    });
    // Restricted clients may reach the DNS servers their configuration names.
    if (!dns.empty()) {
      const auto policies = CurrentPolicies(app);
      const auto before = FootprintOf(server, *db, policies);
      if (before.chain) EnforceServerPolicy(app, server, *db, policies, before);
    }
    if (!undo.SaveOrReply(app, res)) return;
    JsonTextReply(res, database::EncodeRecord(server, false));
  });
}

void HandleDeleteServer(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  WithServer(app, res, id, [&](const DatabaseGuard& db, Server& server) {
    const auto policies = CurrentPolicies(app);
    const PolicyFootprint before = FootprintOf(server, *db, policies);
    Undo undo(db);
    if (auto deleted = wireguard::DeleteServer(app.host, Server(server)); !deleted) {
      return ErrorReply(res, 500, "Failed to delete server");
    }
    undo.Then([&app, gone = server](database::Database& records) {
      wireguard::RestoreDeletedServer(app.host, gone, records);
    });
    Server gone_server = server;
    gone_server.Enabled = false;
    EnforceServerPolicy(app, gone_server, *db, policies, before);
    // The peers went with the interface, but forward rules live in the
    // filter and would shadow a later forward of the same port.
    std::vector<std::string> gone;
    for (const auto& client : db->Clients) {
      if (client.ServerID != id) continue;
      wireguard::RemoveAllPortForwardRules(app.host, client);
      gone.push_back(client.ID);
    }
    db->Clients.EraseIf([&](const database::Client& c) { return c.ServerID == id; });
    if (db->Clients.empty()) db->Clients.SetNull();
    db->Servers.EraseIf([&](const Server& s) { return s.ID == id; });

    if (!undo.SaveOrReply(app, res)) return;
    ForgetClientsOfDeletedServer(app, *db, gone);
    if (app.side) (void)database::SaveIsolation(*app.side, id, false);
    res.status = 200;
  });
}

void HandleToggleServer(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  WithServer(app, res, id, [&](const DatabaseGuard& db, Server& server) {
    const auto policies = CurrentPolicies(app);
    const PolicyFootprint before = FootprintOf(server, *db, policies);
    const bool starting = !server.Enabled;
    Undo undo(db);
    // The interface's counters begin again from zero either way.
    std::vector<wireguard::CounterReading> restart;
    if (app.traffic) {
      restart = wireguard::CountersBeforeRestart(app.host, *db, server, server.Enabled,
                                                 [](const database::Client&) { return true; });
    }
    if (auto toggled = wireguard::ToggleServer(app.host, server); !toggled) {
      if (starting) {
        Notify(app,
               NotifyEvent{"server_failed",
                           0,
                           server.Name,
                           "",
                           {{"interface", server.Interface}, {"error", toggled.error().message}}});
      }
      return ErrorReply(res, 500, "Failed to toggle server: " + toggled.error().message);
    }
    if (app.traffic) app.traffic->Enqueue(std::move(restart));
    undo.Then([&app, flipped = server](database::Database&) mutable {
      (void)wireguard::ToggleServer(app.host, flipped);
    });
    // Shaping went with the interface; its PostUp rules now stand above
    // every chain's jump.
    EnforceServerPolicy(app, server, *db, policies, before);
    if (server.Enabled) ReseatAccessChains(app, *db, policies);
    if (!undo.SaveOrReply(app, res)) return;
    JsonTextReply(res, database::EncodeRecord(server, false));
  });
}

}  // namespace tunlark::server
