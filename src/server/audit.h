#pragma once

#include <httplib.h>

#include <string>

#include "server/app.h"

namespace tunlark::server {

// The audit log's side of a state-changing request, on the worker thread
// that runs it: BeginAudit notes who acts, from where and on which object,
// the handler may name the object better (one it has just made), and
// FinishAudit writes the entry with the reply's status. Nothing is written
// without tunlark.db.
void BeginAudit(App& app, const httplib::Request& req);
void FinishAudit(App& app, const httplib::Request& req, const httplib::Response& res);

// Called by a handler inside a request to name the object it acted on.
void NoteAuditObject(std::string kind, std::string id, std::string name);

}  // namespace tunlark::server
