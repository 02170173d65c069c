#include <mutex>

#include "database/json.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "wireguard/stats.h"

namespace tunlark::server {

void HandleStats(App& app, const Request&, Response& res) {
  std::string list;
  {
    std::lock_guard lock(app.db_lock);
    wireguard::UpdateStats(app.host, app.database);
    app.client_lists.Clear();
    // The list as stored: null once the last client went with its server.
    database::WriteJson(app.database.Clients, false, list);
  }
  JsonTextReply(res, list);
}

}  // namespace tunlark::server
