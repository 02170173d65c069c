#include <algorithm>
#include <mutex>

#include "database/json.h"
#include "database/store.h"
#include "database/text.h"
#include "server/auth_handlers.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/lifecycle.h"
#include "wireguard/client.h"
#include "wireguard/portforward.h"

namespace tunlark::server {
namespace {

using database::Client;
using database::FindClient;

std::optional<int64_t> PortField(const Request& req) {
  return database::ParseInt64(FormValue(req, "port"));
}

}  // namespace

void HandleClients(App& app, const Request& req, Response& res) {
  std::string server_id = QueryValue(req, "server_id");
  std::lock_guard lock(app.db_lock);
  auto list = database::Json::array();
  for (const auto& client : app.database.Clients) {
    if (server_id.empty() || client.ServerID == server_id) list.push_back(database::ToJson(client));
  }
  JsonReply(res, list);
}

void HandleCreateClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string server_id = FormValue(req, "server_id");
  std::string name = FormValue(req, "name");
  std::string comment = FormValue(req, "comment");
  if (server_id.empty() || name.empty()) return ErrorReply(res, 400, "Missing required fields");

  std::lock_guard lock(app.db_lock);
  auto client = wireguard::CreateClient(app.host, app.database, server_id, name, comment);
  if (!client) return ErrorReply(res, 500, "Failed to create client: " + client.error().message);
  app.Save();
  JsonReply(res, database::ToJson(*client));
}

void HandleDeleteClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  std::lock_guard lock(app.db_lock);
  if (FindClient(app.database, id) == nullptr) return ErrorReply(res, 404, "Client not found");
  (void)wireguard::DeleteClient(app.host, app.database, id);
  app.Save();
  res.status = 200;
}

void HandleToggleClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  std::lock_guard lock(app.db_lock);
  Client* client = FindClient(app.database, id);
  if (client == nullptr) return ErrorReply(res, 404, "Client not found");
  if (!client->Enabled) {
    if (auto refusal = SwitchOnRefusal(app, client->ID)) return ErrorReply(res, 400, *refusal);
  }
  (void)wireguard::ToggleClient(app.host, app.database, *client);
  app.Save();
  if (!client->Enabled) VoidShareLinks(app, id);
  JsonReply(res, database::ToJson(*client));
}

void HandleUpdateClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");
  std::string name = FormValue(req, "name");
  std::string comment = FormValue(req, "comment");

  std::lock_guard lock(app.db_lock);
  Client* client = FindClient(app.database, id);
  if (client == nullptr) return ErrorReply(res, 404, "Client not found");
  if (!name.empty()) client->Name = name;
  client->Comment = comment;
  app.Save();
  JsonReply(res, database::ToJson(*client));
}

void HandleAddPortForward(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string client_id = FormValue(req, "client_id");
  auto port = PortField(req);
  std::string protocol = FormValue(req, "protocol");
  std::string description = FormValue(req, "description");
  if (!port) return ErrorReply(res, 400, "Invalid port");
  if (protocol != "tcp" && protocol != "udp" && protocol != "both") {
    return ErrorReply(res, 400, "Protocol must be tcp, udp or both");
  }

  std::lock_guard lock(app.db_lock);
  Client* client = FindClient(app.database, client_id);
  if (client == nullptr) return ErrorReply(res, 404, "Client not found");
  auto added =
      wireguard::AddPortForward(app.host, app.database, *client, *port, protocol, description);
  if (!added) return ErrorReply(res, 400, added.error().message);
  app.Save();
  JsonReply(res, database::ToJson(*client));
}

void HandleRemovePortForward(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string client_id = FormValue(req, "client_id");
  auto port = PortField(req);
  std::string protocol = FormValue(req, "protocol");
  if (!port) return ErrorReply(res, 400, "Invalid port");

  std::lock_guard lock(app.db_lock);
  Client* client = FindClient(app.database, client_id);
  if (client == nullptr) return ErrorReply(res, 404, "Client not found");
  auto removed = wireguard::RemovePortForward(app.host, *client, *port, protocol);
  if (!removed) return ErrorReply(res, 404, removed.error().message);
  app.Save();
  JsonReply(res, database::ToJson(*client));
}

void HandleUpdatePortForward(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string client_id = FormValue(req, "client_id");
  auto port = PortField(req);
  std::string protocol = FormValue(req, "protocol");
  std::string description = FormValue(req, "description");
  if (!port) return ErrorReply(res, 400, "Invalid port");

  std::lock_guard lock(app.db_lock);
  Client* client = FindClient(app.database, client_id);
  if (client == nullptr) return ErrorReply(res, 404, "Client not found");
  auto updated = wireguard::UpdatePortForward(*client, *port, protocol, description);
  if (!updated) return ErrorReply(res, 404, updated.error().message);
  app.Save();
  JsonReply(res, database::ToJson(*client));
}

}  // namespace tunlark::server
