#include "server/handlers.h"
#include "server/http_util.h"
#include "server/policy.h"

namespace tunlark::server {

Replied SaveOrReply(App& app, const database::DatabaseGuard& db, Response& res) {
  auto saved = app.Save(db);
  if (saved) return Replied::kNo;
  ErrorReply(res, 500, "Failed to save database: " + saved.error().message);
  return Replied::kYes;
}

Replied Undo::SaveOrReply(App& app, Response& res) {
  if (server::SaveOrReply(app, db_, res) == Replied::kNo) return Replied::kNo;
  // The chains and shaping that stand now follow the records the action
  // left; once those are put back, they follow the old ones again.
  const database::Policies policies = CurrentPolicies(app);
  const auto standing = Footprints(*db_, policies);
  *db_ = std::move(before_);
  db_.MarkChanged();
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)(*db_);
  EnforceAllPolicies(app, *db_, policies, standing);
  return Replied::kYes;
}

}  // namespace tunlark::server
