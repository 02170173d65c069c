
#include "database/guard.h"
#include "database/json.h"
#include "server/auth_tokens.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "wireguard/stats.h"

namespace tunlark::server {

void HandleStats(App& app, const Request& req, Response& res) {
  // The dumps run without the lock, the write of db.json after it.
  const auto dumps = wireguard::ReadDumps(app.host, app.database);
  std::string list;
  database::PreparedSave save;
  {
    database::DatabaseGuard db(app.database);
    (void)wireguard::ApplyDumps(*db, dumps);
    save = db.PrepareSave();
    // The list as stored: null once the last client went with its server.
    database::WriteJson(db->Clients, false, list);
  }
  // A failed save is logged and made good by the next pass.
  (void)app.database.WritePrepared(save);
  if (ReadOnlyRequest(app, req)) list = database::WithoutPrivateKeys(list);
  JsonTextReply(res, list);
}

}  // namespace tunlark::server
