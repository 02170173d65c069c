/*
 * Lists, creates, changes and deletes clients and their port forwards. The handlers that change
 * something share one course: check the form fields, take the database guard (mostly through
 * WithClient), build an Undo, change the record and, where the action reaches it, the host, then
 * call SaveOrReply. When that returns false the handler stops at once, so the client's record is
 * sent only after a good save. Actions that touch the host also hand the Undo a FollowRecord step,
 * which brings the host back in line with the records if the save fails.
 */
#include <algorithm>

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
#include "server/lifecycle.h"
#include "server/lookup.h"
#include "server/policy.h"
#include "wireguard/client.h"
#include "wireguard/portforward.h"
#include "wireguard/reserved_ports.h"

namespace tunlark::server {
namespace {

using database::Client;
using database::DatabaseGuard;

// Any whole number, so that forwards stored by an older version outside the
// port range can still be found and removed.
std::optional<int64_t> PortField(const Request& req) {
  return database::ParseWholeNumber(FormValue(req, "port"));
}

// Takes back the host side of an action on `touched` once its save failed.
Undo::Step FollowRecord(App& app, const Client& touched) {
  // The client is captured by value, because a deletion removes the record before this step may
  // run. The app is captured by reference and must outlive the step.
  return [&app, touched](database::Database& records) {
    wireguard::FollowClientRecord(app.host, records, touched);
  };
}

// True when name and comment fit their caps; otherwise the 400 is answered.
bool ClientTextFits(Response& res, const std::string& name, const std::string& comment) {
  // The second check runs only if the first passed, so at most one refusal is written to the
  // response.
  return FieldFits(res, name, kClientNameLimit) && FieldFits(res, comment, kCommentLimit);
}

std::optional<int64_t> PanelPort(const App& app) { return platform::ParseInt64(app.config.Port); }

}  // namespace

void HandleClients(App& app, const Request& req, Response& res) {
  std::string server_id = QueryValue(req, "server_id");
  // Declared outside the locked block: the shared pointer keeps the encoded list alive after the
  // guard is gone.
  std::shared_ptr<const KeptBody> list;
  {
    database::DatabaseGuard db(app.database);
    list = app.client_lists.Get(db, server_id);
  }
  // The encoded list never changes: it is sent as it is, unlocked.
  if (ReadOnlyRequest(app, req)) {
    // The kept body holds private keys, so a read-only request gets its own text with them taken
    // out, made from the plain form.
    return JsonTextReply(res, database::WithoutPrivateKeys(list->plain()));
  }
  KeptReply(res, std::move(list), "application/json");
}

void HandleCreateClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string server_id = FormValue(req, "server_id");
  std::string name = FormValue(req, "name");
  std::string comment = FormValue(req, "comment");
  if (server_id.empty() || name.empty()) return ErrorReply(res, 400, "Missing required fields");
  if (!ClientTextFits(res, name, comment)) return;

  database::DatabaseGuard db(app.database);
  // Built ahead of the first change to the records, as in the other handlers. Keep that order when
  // adding steps.
  Undo undo(db);
  auto client = wireguard::CreateClient(app.host, *db, server_id, name, comment);
  if (!client) return ErrorReply(res, 500, "Failed to create client: " + client.error().message);
  // The id exists only once the client has been created, so the audit entry can't be given its
  // object any earlier.
  NoteAuditObject("client", client->ID, client->Name);
  undo.Then(FollowRecord(app, *client));
  if (!undo.SaveOrReply(app, res)) return;
  JsonTextReply(res, database::EncodeRecord(*client, false));
}

void HandleDeleteClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  WithClient(app, res, id, [&](const DatabaseGuard& db, Client& client) {
    auto policies = CurrentPolicies(app);
    const std::string server_id = client.ServerID;
    const database::Server* server = database::FindServer(*db, server_id);
    // The footprint is taken while the client is still among the records. EnforceServerPolicy gets
    // it beside the new state, so taking it after the deletion would leave this client out of the
    // comparison.
    const PolicyFootprint before = server ? FootprintOf(*server, *db, policies) : PolicyFootprint{};
    Undo undo(db);
    // Must come before DeleteClient: the step copies the client, and the reference is not to be
    // used once the record is gone. From there on the handler goes by the id.
    undo.Then(FollowRecord(app, client));
    (void)wireguard::DeleteClient(app.host, *db, id);
    // These erase from the local copy of the policies, so that the enforcement below works without
    // the deleted client's rules and speed limit.
    policies.rules.erase(id);
    policies.speeds.erase(id);
    if (server) EnforceServerPolicy(app, *server, *db, policies, before);
    if (!undo.SaveOrReply(app, res)) return;
    // Runs only after the save. If the save fails, the client comes back to the records and must
    // still have what is kept under its id.
    ForgetDeletedClient(app, id);
    res.status = 200;
  });
}

void HandleToggleClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");

  WithClient(app, res, id, [&](const DatabaseGuard& db, Client& client) {
    // Only switching on can be refused; a client that is on can be switched off without this
    // question.
    if (!client.Enabled) {
      if (auto refusal = SwitchOnRefusal(app, client.ID)) return ErrorReply(res, 400, *refusal);
    }
    const auto policies = CurrentPolicies(app);
    const database::Server* server = database::FindServer(*db, client.ServerID);
    // Taken before the toggle, so that it describes the server's policy with the client in its old
    // state.
    const PolicyFootprint before = server ? FootprintOf(*server, *db, policies) : PolicyFootprint{};
    Undo undo(db);
    (void)wireguard::ToggleClient(app.host, *db, client, app.traffic.get());
    // Registered after the toggle, so the copy in the step holds the client as the action left it.
    undo.Then(FollowRecord(app, client));
    if (server) EnforceServerPolicy(app, *server, *db, policies, before);
    // Its forwards went in above the chains' jumps.
    if (client.Enabled && !client.PortForwards.empty()) ReseatAccessChains(app, *db, policies);
    if (!undo.SaveOrReply(app, res)) return;
    // Links are voided only once the switch-off is saved; a failed save has returned above and
    // leaves them working.
    if (!client.Enabled) VoidShareLinks(app, id);
    JsonTextReply(res, database::EncodeRecord(client, false));
  });
}

void HandleUpdateClient(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");
  std::string name = FormValue(req, "name");
  std::string comment = FormValue(req, "comment");

  WithClient(app, res, id, [&](const DatabaseGuard& db, Client& client) {
    if (!ClientTextFits(res, name, comment)) return;
    Undo undo(db);
    // An empty name keeps the old one, but the comment is replaced as it comes, so an empty
    // comment clears it.
    if (!name.empty()) client.Name = name;
    client.Comment = comment;
    if (!undo.SaveOrReply(app, res)) return;
    JsonTextReply(res, database::EncodeRecord(client, false));
  });
}

void HandleAddPortForward(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string client_id = FormValue(req, "client_id");
  // ValidPort is used for new forwards, while removing and updating go through the wider
  // PortField.
  auto port = ValidPort(FormValue(req, "port"));
  std::string protocol = FormValue(req, "protocol");
  std::string description = FormValue(req, "description");
  if (!port) return ErrorReply(res, 400, "Invalid port");
  if (protocol != "tcp" && protocol != "udp" && protocol != "both") {
    return ErrorReply(res, 400, "Protocol must be tcp, udp or both");
  }
  if (!FieldFits(res, description, kDescriptionLimit)) return;

  WithClient(app, res, client_id, [&](const DatabaseGuard& db, Client& client) {
    // The check and the addition happen under the same guard, so no other holder of it can add a
    // forward for this port in between.
    if (auto free = wireguard::CheckHostPort(app.host, *db, PanelPort(app), *port, protocol);
        !free) {
      return ErrorReply(res, 400, free.error().message);
    }
    Undo undo(db);
    auto added = wireguard::AddPortForward(app.host, *db, client, *port, protocol, description);
    if (!added) return ErrorReply(res, 400, added.error().message);
    undo.Then(FollowRecord(app, client));
    // Its FORWARD rule went in above the chains' jumps.
    if (client.Enabled) ReseatAccessChains(app, *db, CurrentPolicies(app));
    if (!undo.SaveOrReply(app, res)) return;
    JsonTextReply(res, database::EncodeRecord(client, false));
  });
}

void HandleRemovePortForward(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string client_id = FormValue(req, "client_id");
  auto port = PortField(req);
  std::string protocol = FormValue(req, "protocol");
  if (!port) return ErrorReply(res, 400, "Invalid port");

  WithClient(app, res, client_id, [&](const DatabaseGuard& db, Client& client) {
    Undo undo(db);
    // The protocol is passed on as it was sent, without the check made when adding. Whatever
    // RemovePortForward refuses is answered with 404.
    auto removed = wireguard::RemovePortForward(app.host, client, *port, protocol);
    if (!removed) return ErrorReply(res, 404, removed.error().message);
    undo.Then(FollowRecord(app, client));
    if (!undo.SaveOrReply(app, res)) return;
    JsonTextReply(res, database::EncodeRecord(client, false));
  });
}

void HandleUpdatePortForward(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string client_id = FormValue(req, "client_id");
  auto port = PortField(req);
  std::string protocol = FormValue(req, "protocol");
  std::string description = FormValue(req, "description");
  if (!port) return ErrorReply(res, 400, "Invalid port");
  if (!FieldFits(res, description, kDescriptionLimit)) return;

  WithClient(app, res, client_id, [&](const DatabaseGuard& db, Client& client) {
    Undo undo(db);
    // Works on the record alone and is not given the host, which is why no FollowRecord step is
    // registered here.
    auto updated = wireguard::UpdatePortForward(client, *port, protocol, description);
    if (!updated) return ErrorReply(res, 404, updated.error().message);
    if (!undo.SaveOrReply(app, res)) return;
    JsonTextReply(res, database::EncodeRecord(client, false));
  });
}

}  // namespace tunlark::server
