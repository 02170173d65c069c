#include <algorithm>
#include <optional>

#include "database/guard.h"
#include "database/helpers.h"
#include "database/json.h"
#include "server/auth_tokens.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/qr.h"
#include "wireguard/client.h"

namespace tunlark::server {
namespace {

using database::Client;
using database::Server;

struct ClientAndServer {
  Client client;
  Server server;
};

// Copies of the client `id` of the query string and its server, taken under
// the database lock and used after it is released, so that the slow public-address
// query blocks nobody.
Result<ClientAndServer> LookUp(App& app, const Request& req) {
  std::string id = QueryValue(req, "id");
  database::DatabaseGuard db(app.database);
  const Client* client = database::FindClient(*db, id);
  if (client == nullptr) return Fail(ErrorCode::kNotFound, "Client not found");
  const Server* server = database::FindServer(*db, client->ServerID);
  if (server == nullptr) return Fail(ErrorCode::kNotFound, "Server not found");
  if (client->PrivateKey.empty()) return Fail(ErrorCode::kConflict, kNoPrivateKey);
  return ClientAndServer{*client, *server};
}

}  // namespace

void HandleDownloadConfig(App& app, const Request& req, Response& res) {
  if (ReadOnlyRequest(app, req)) return ReadOnlyReply(res);
  auto found = LookUp(app, req);
  if (!found) return ErrorReply(res, found.error());
  auto text = wireguard::GenerateClientConfig(app.host, found->server, found->client);
  if (!text) return ErrorReply(res, 500, "Failed to build configuration: " + text.error().message);
  // The stem holds only letters, digits and "_", so it needs no quoting.
  std::string stem = database::SanitizeFilename(found->client.Name);
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=" + stem + ".conf");
  res.set_content(*text, "application/x-wireguard-profile");
}

void HandleQRCode(App& app, const Request& req, Response& res) {
  if (ReadOnlyRequest(app, req)) return ReadOnlyReply(res);
  auto found = LookUp(app, req);
  if (!found) return ErrorReply(res, found.error());
  auto text = wireguard::GenerateClientConfig(app.host, found->server, found->client);
  if (!text) return ErrorReply(res, 500, "Failed to build configuration: " + text.error().message);
  auto png = QRCodePNG(*text, 256);
  if (!png) return ErrorReply(res, 500, "Failed to generate QR code");
  res.status = 200;
  res.set_content(*png, "image/png");
}

}  // namespace tunlark::server
