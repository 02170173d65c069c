#include <mutex>

#include "database/json.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "wireguard/stats.h"

namespace tunlark::server {

void HandleStats(App& app, const Request&, Response& res) {
  std::lock_guard lock(app.db_lock);
  wireguard::UpdateStats(app.host, app.database);
  // The list as stored: null once the last client went with its server.
  JsonReply(res, database::ToJson(app.database.Clients));
}

}  // namespace tunlark::server
