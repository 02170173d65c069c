
#include "database/guard.h"
#include "database/json.h"
#include "server/auth_tokens.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "wireguard/stats.h"

namespace tunlark::server {

void HandleStats(App& app, const Request& req, Response& res) {
  std::string list;
  {
    database::DatabaseGuard db(app.database);
    wireguard::UpdateStats(app.host, db);
    // The list as stored: null once the last client went with its server.
    database::WriteJson(db->Clients, false, list);
  }
  if (ReadOnlyRequest(app, req)) list = database::WithoutPrivateKeys(list);
  JsonTextReply(res, list);
}

}  // namespace tunlark::server
