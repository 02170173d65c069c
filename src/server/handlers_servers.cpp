#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "database/json.h"
#include "database/store.h"
#include "database/text.h"
#include "database/validation.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "wireguard/portforward.h"
#include "wireguard/server.h"

namespace tunlark::server {
namespace {

using database::FindServer;
using database::Server;

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// True when a server other than `self` listens on `port`. The caller holds
// app.db_lock.
bool PortTakenByOther(const App& app, const Server& self, int64_t port) {
  return std::any_of(app.database.Servers.begin(), app.database.Servers.end(),
                     [&](const Server& s) { return &s != &self && s.ListenPort == port; });
}

}  // namespace

void HandleServers(App& app, const Request&, Response& res) {
  std::lock_guard lock(app.db_lock);
  auto list = database::Json::array();
  for (const auto& server : app.database.Servers) list.push_back(database::ToJson(server));
  JsonReply(res, list);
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
  if (address.find('/') == std::string::npos) address += "/24";
  auto port = database::ParseInt64(port_text);
  if (!port) return ErrorReply(res, 400, "Invalid port");

  std::lock_guard lock(app.db_lock);
  if (auto valid = database::ValidateServerConfig(app.database, address, *port); !valid) {
    return ErrorReply(res, 400, valid.error().message);
  }
  auto server = wireguard::CreateServer(app.host, app.database, name, address, *port, dns);
  if (!server) return ErrorReply(res, 500, "Failed to create server: " + server.error().message);
  app.database.Servers.push_back(*server);
  if (!SaveOrReply(app, res)) return;
  JsonReply(res, database::ToJson(*server));
}

void HandleUpdateServer(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");
  std::string name = FormValue(req, "name");
  std::string port_text = FormValue(req, "port");
  std::string dns = FormValue(req, "dns");

  std::lock_guard lock(app.db_lock);
  Server* server = FindServer(app.database, id);
  if (server == nullptr) return ErrorReply(res, 404, "Server not found");

  // An unparsable port is ignored; a port of another server would keep one
  // of the two from starting at the next restart.
  std::optional<int64_t> port = port_text.empty() ? std::nullopt : database::ParseInt64(port_text);
  if (port && PortTakenByOther(app, *server, *port)) {
    return ErrorReply(res, 400, fmt::format("порт {} уже используется", *port));
  }
  if (!name.empty()) server->Name = name;
  if (port) server->ListenPort = *port;
  if (!dns.empty() && !HasLineBreak(dns)) server->DNS = dns;

  // The file is rewritten again by the next change of this server's clients.
  (void)wireguard::UpdateServerConfig(app.host, *server, app.database);
  if (!SaveOrReply(app, res)) return;
  JsonReply(res, database::ToJson(*server));
}

void HandleDeleteServer(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  std::lock_guard lock(app.db_lock);
  Server* server = FindServer(app.database, id);
  if (server == nullptr) return ErrorReply(res, 404, "Server not found");
  if (auto deleted = wireguard::DeleteServer(app.host, Server(*server)); !deleted) {
    return ErrorReply(res, 500, "Failed to delete server");
  }

  // The peers went with the interface, but forward rules live in the
  // filter and would shadow a later forward of the same port.
  for (const auto& client : app.database.Clients) {
    if (client.ServerID == id) wireguard::RemoveAllPortForwardRules(app.host, client);
  }
  app.database.Clients.EraseIf([&](const database::Client& c) { return c.ServerID == id; });
  if (app.database.Clients.empty()) app.database.Clients.SetNull();
  app.database.Servers.EraseIf([&](const Server& s) { return s.ID == id; });

  if (!SaveOrReply(app, res)) return;
  res.status = 200;
}

void HandleToggleServer(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  std::lock_guard lock(app.db_lock);
  Server* server = FindServer(app.database, id);
  if (server == nullptr) return ErrorReply(res, 404, "Server not found");
  if (auto toggled = wireguard::ToggleServer(app.host, *server); !toggled) {
    return ErrorReply(res, 500, "Failed to toggle server: " + toggled.error().message);
  }
  if (!SaveOrReply(app, res)) return;
  JsonReply(res, database::ToJson(*server));
}

}  // namespace tunlark::server
