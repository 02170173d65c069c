#pragma once

#include <string_view>

#include "database/guard.h"
#include "server/app.h"
#include "server/http_util.h"

namespace tunlark::server {

// The preamble of the handlers that act on one record: holds the database
// lock, finds the server `id` and calls `action(db, server)` with the lock
// held; answers 404 "Server not found" when there is none.
template <typename Action>
void WithServer(App& app, httplib::Response& res, std::string_view id, Action action) {
  database::DatabaseGuard db(app.database);
  database::Server* server = database::FindServer(*db, id);
  if (server == nullptr) return ErrorReply(res, 404, "Server not found");
  action(db, *server);
}

// The same for the client `id`, answering 404 "Client not found".
template <typename Action>
void WithClient(App& app, httplib::Response& res, std::string_view id, Action action) {
  database::DatabaseGuard db(app.database);
  database::Client* client = database::FindClient(*db, id);
  if (client == nullptr) return ErrorReply(res, 404, "Client not found");
  action(db, *client);
}

}  // namespace tunlark::server
