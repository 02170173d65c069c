/*
 * Turns a wg-quick configuration into a server with its clients, and gives a client new keys.
 * Preview and commit both go through Plan, which reads the source, parses it and checks it against
 * the database. Preview answers with the plan, while commit applies it and saves. Nothing is
 * carried from one request to the other, so the client must send the file or the name of the copy
 * again. The database lock is held from planning on, so a plan always matches the database it was
 * made from.
 */
#include <optional>
#include <string>

#include "database/guard.h"
#include "database/json.h"
#include "database/removed.h"
#include "database/wgquick.h"
#include "server/field_limits.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/lookup.h"
#include "wireguard/client.h"
#include "wireguard/import.h"

namespace tunlark::server {
namespace {

using database::Json;

struct Source {
  std::string text;
  std::string stem;  // the interface name the file came with
};

// The file a browser uploads as `config`, with its name without ".conf".
std::optional<Source> Upload(const Request& req) {
  // An empty file name means no file was chosen; the caller then falls back to the plain text
  // field.
  if (!req.has_file("config")) return std::nullopt;
  const auto& file = req.get_file_value("config");
  if (file.filename.empty()) return std::nullopt;
  std::string stem = file.filename;
  // Drops the five characters of ".conf", so "wg0.conf" gives "wg0"; a name without that ending is
  // kept whole.
  if (stem.ends_with(".conf")) stem.resize(stem.size() - 5);
  return Source{file.content, std::move(stem)};
}

// The configuration text of the request: the kept copy named by `copy`, or
// the field `config` (an uploaded file or text).
Result<Source> ReadSource(App& app, const Request& req) {
  // A kept copy wins over anything sent in `config`, and a copy that can't be read is an error,
  // not a reason to try the other sources.
  const std::string copy = FormValue(req, "copy");
  if (!copy.empty()) {
    auto text = database::ReadRemovedCopy(app.host.paths, copy);
    if (!text) return Fail(ErrorCode::kNotFound, "Copy not found");
    return Source{std::move(*text), database::RemovedCopyInterface(copy)};
  }
  // An uploaded file with no content falls through to the text field, so only an empty result
  // there is reported as missing.
  if (auto upload = Upload(req); upload && !upload->text.empty()) return *upload;
  std::string text = FormValue(req, "config");
  if (text.empty()) return Invalid("Missing required fields");
  // Pasted text came with no file name, so the stem stays empty.
  return Source{std::move(text), ""};
}

// The plan of the request's file beside the database; the error is a
// refused field or file.
Result<wireguard::ImportPlan> Plan(App& app, const database::Database& db, const Request& req) {
  // The name is checked first, so a refused name costs no file read or parsing.
  const std::string name = FormValue(req, "name");
  if (auto fits = CheckField(name, kServerNameLimit); !fits) {
    return Invalid(fits.error().message);
  }
  auto source = ReadSource(app, req);
  if (!source) return Fail(source.error());
  auto config = database::ParseWgQuick(source->text);
  if (!config) return Invalid(config.error().en);
  return wireguard::PlanImport(app.host.paths, db, *config, source->stem, name);
}

Json PreviewJson(const wireguard::ImportPlan& plan) {
  Json clients = Json::array();
  for (const auto& peer : plan.peers) {
    // The peer sections of a server's file carry public keys only, so an imported client never has
    // a private key to show.
    clients.push_back({{"name", peer.name},
                       {"address", peer.address},
                       {"public_key", peer.public_key},
                       {"has_private_key", false},
                       {"line", peer.line}});
  }
  return Json{{"interface", plan.interface},     {"name", plan.name},    {"address", plan.address},
              {"listen_port", plan.listen_port}, {"dns", plan.dns},      {"clients", clients},
              {"conflicts", plan.conflicts},     {"losses", plan.losses}};
}

}  // namespace

// Lists the kept copies; a `name` from this list is what the import requests take back in `copy`.
void HandleImportCopies(App& app, const Request&, Response& res) {
  Json copies = Json::array();
  for (const auto& name : database::ListRemovedCopies(app.host.paths)) {
    copies.push_back({{"name", name}, {"interface", database::RemovedCopyInterface(name)}});
  }
  JsonReply(res, copies);
}

void HandleImportPreview(App& app, const Request& req, Response& res) {
  if (RequirePost(req, res) == Replied::kYes) return;
  Json preview;
  {
    // The guard's block ends before the reply is written, so the lock covers only planning and
    // building the JSON.
    database::DatabaseGuard db(app.database);
    auto plan = Plan(app, *db, req);
    if (!plan) return ErrorReply(res, plan.error());
    preview = PreviewJson(*plan);
  }
  JsonReply(res, preview);
}

void HandleImportCommit(App& app, const Request& req, Response& res) {
  if (RequirePost(req, res) == Replied::kYes) return;
  database::DatabaseGuard db(app.database);
  // The plan is made anew under the same lock as the commit, so a conflict that arose since the
  // preview is still found here.
  auto plan = Plan(app, *db, req);
  if (!plan) return ErrorReply(res, plan.error());
  if (!plan->conflicts.empty()) return ErrorReply(res, 400, wireguard::JoinConflicts(*plan));
  auto server = wireguard::CommitImport(app.host, *db, *plan);
  if (!server) return ErrorReply(res, 500, "Failed to import server: " + server.error().message);
  // Saving comes before the body is built, so a failed save is never reported as an imported
  // server.
  if (SaveOrReply(app, db, res) == Replied::kYes) return;
  std::string body = "{\"server\":" + database::EncodeRecord(*server, false) + ",\"clients\":";
  // Writes only the clients whose ServerID is the new server's, not the whole client list.
  database::WriteJsonArray(
      db->Clients, [&](const database::Client& c) { return c.ServerID == server->ID; }, false,
      body);
  body += "}";
  JsonTextReply(res, body);
}

void HandleReplaceClientKey(App& app, const Request& req, Response& res) {
  if (RequirePost(req, res) == Replied::kYes) return;
  const std::string id = FormValue(req, "id");
  WithClient(app, res, id, [&](const database::DatabaseGuard& db, database::Client& client) {
    // The returns in here leave only the lambda. Keys are replaced and saved under the guard that
    // WithClient passes in, and the client is encoded only after the save succeeded.
    if (auto replaced = wireguard::ReplaceClientKeys(app.host, *db, client, app.traffic.get());
        !replaced) {
      return ErrorReply(res, 500, "Failed to replace key: " + replaced.error().message);
    }
    if (SaveOrReply(app, db, res) == Replied::kYes) return;
    JsonTextReply(res, database::EncodeRecord(client, false));
  });
}

}  // namespace tunlark::server
