#include "server/handlers.h"
#include "server/http_util.h"

namespace tunlark::server {

bool SaveOrReply(App& app, const database::DatabaseGuard& db, Response& res) {
  auto saved = app.Save(db);
  if (saved) return true;
  ErrorReply(res, 500, "Failed to save database: " + saved.error().message);
  return false;
}

}  // namespace tunlark::server
