/*
 * Builds one audit entry per request in a thread-local slot and appends it to the side store once
 * the reply is known. BeginAudit fills the slot with the actor, address, route and object, a
 * handler may replace the object through NoteAuditObject, and FinishAudit adds the status and
 * writes. The three calls must run on the same thread and in that order, because the slot is their
 * only link. With no entry in the slot, the later two do nothing.
 */
#include "server/audit.h"

#include <optional>

#include "database/audit.h"
#include "database/json.h"
#include "database/notify.h"
#include "database/tokens.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/auth.h"
#include "server/auth_tokens.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

// The entry being made by this thread's request, if any.
thread_local std::optional<database::AuditEntry> t_entry;

std::string ServerName(App& app, const std::string& id) {
  // The guard is held for this lookup only, and the name is returned as a copy, so it stays usable
  // after the guard is gone. An unknown id gives an empty name.
  database::DatabaseGuard db(app.database);
  const auto* server = database::FindServer(*db, id);
  return server ? server->Name : std::string();
}

std::string ClientName(App& app, const std::string& id) {
  database::DatabaseGuard db(app.database);
  const auto* client = database::FindClient(*db, id);
  return client ? client->Name : std::string();
}

// Which object a request names, read before the handler runs, so that a
// deletion still shows what it deleted. A backup's body is not read: it
// names no single object.
void NameObject(App& app, const httplib::Request& req, database::AuditEntry& entry) {
  const std::string& route = req.path;
  if (route.starts_with("/api/client/")) {
    std::string id = FormValue(req, "client_id");
    // "client_id" wins over "id" when a request carries both.
    if (id.empty()) id = FormValue(req, "id");
    // A creation has no object yet; its fields stay unset until the handler calls NoteAuditObject.
    if (id.empty() || route == "/api/client/create") return;
    entry.ObjectKind = "client";
    entry.ObjectID = id;
    entry.ObjectName = ClientName(app, id);
  } else if (route.starts_with("/api/server/")) {
    std::string id = FormValue(req, "id");
    if (id.empty() || route == "/api/server/create") return;
    entry.ObjectKind = "server";
    entry.ObjectID = id;
    entry.ObjectName = ServerName(app, id);
  } else if (route == "/api/tokens/revoke" && app.side) {
    std::string id = FormValue(req, "id");
    // Kind and id are recorded before the lookup, so an unknown id or a failed listing still
    // leaves them in the entry, without a name.
    entry.ObjectKind = "token";
    entry.ObjectID = id;
    auto tokens = database::ListApiTokens(*app.side);
    if (!tokens) return;
    for (const auto& token : *tokens) {
      // Ids are compared as text: "7" finds token 7, "07" finds nothing.
      if (std::to_string(token.ID) == id) entry.ObjectName = token.Name;
    }
  } else if (route.starts_with("/api/notify/channel/") && route != "/api/notify/channel/create" &&
             app.side) {
    std::string id = FormValue(req, "id");
    entry.ObjectKind = "channel";
    entry.ObjectID = id;
    auto channels = database::ListNotifyChannels(*app.side);
    if (!channels) return;
    for (const auto& channel : *channels) {
      if (std::to_string(channel.ID) == id) entry.ObjectName = channel.Name;
    }
  }
}

}  // namespace

void BeginAudit(App& app, const httplib::Request& req) {
  // Worker threads serve many requests, so an entry left by an earlier one must not be taken for
  // this request's.
  t_entry.reset();
  if (!app.side) return;
  database::AuditEntry entry;
  entry.At = platform::UnixSeconds(app.host.Clock().Wall());
  entry.Address = ClientAddress(req);
  entry.Method = req.method;
  entry.Route = req.path;
  // A valid session takes precedence over a bearer token. With neither, the entry is still made,
  // but without an actor.
  if (IsAuthenticated(app, req)) {
    entry.Actor = app.Username();
    entry.ActorKind = "session";
  } else if (auto token = BearerTokenName(app, req)) {
    entry.Actor = *token;
    entry.ActorKind = "token";
  }
  NameObject(app, req, entry);
  t_entry = std::move(entry);
}

void NoteAuditObject(std::string kind, std::string id, std::string name) {
  if (!t_entry) return;
  t_entry->ObjectKind = std::move(kind);
  t_entry->ObjectID = std::move(id);
  t_entry->ObjectName = std::move(name);
}

void FinishAudit(App& app, const httplib::Request&, const httplib::Response& res) {
  if (!t_entry) return;
  // The slot is emptied before the write, so that whatever the write does, the entry cannot be
  // finished twice.
  database::AuditEntry entry = std::move(*t_entry);
  t_entry.reset();
  if (!app.side) return;
  // httplib keeps the status at -1 until something sets it, and sends such a reply as 200.
  entry.Status = res.status <= 0 ? 200 : res.status;
  // The log never stops an action: a write that fails is lost.
  (void)database::AppendAudit(*app.side, entry);
}

}  // namespace tunlark::server
