/*
 * Answers a request for the audit log: the query string becomes an AuditQuery, the matching
 * entries are read from the side store, and they go out as one JSON array. The parameters are
 * checked before the store is read, so a bad one is refused without a lookup.
 */
#include "database/audit.h"
#include "database/json.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/handlers.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

constexpr int64_t kMaxPage = 500;

database::Json TimeText(int64_t at) {
  return platform::FormatRFC3339(platform::Time::FromUnix(at));
}

}  // namespace

void HandleAudit(App& app, const Request& req, Response& res) {
  if (!app.side) return ErrorReply(res, 503, "Audit log is unavailable");
  database::AuditQuery query;
  query.object_id = QueryValue(req, "object");
  // An empty value leaves the query's default in place, here and for the limit. A number below 1,
  // or text that is no number, is refused.
  if (const std::string before = QueryValue(req, "before"); !before.empty()) {
    auto id = platform::ParseInt64(before);
    if (!id || *id < 1) return ErrorReply(res, 400, "Invalid before");
    query.before = *id;
  }
  if (const std::string limit = QueryValue(req, "limit"); !limit.empty()) {
    auto count = platform::ParseInt64(limit);
    // Both bounds are inclusive: 1 and 500 pass, 0 and 501 do not. The reply spells the number
    // out, so change it along with kMaxPage.
    if (!count || *count < 1 || *count > kMaxPage) {
      return ErrorReply(res, 400, "Limit must be between 1 and 500");
    }
    query.limit = *count;
  }
  auto entries = database::ListAudit(*app.side, query);
  if (!entries) return ErrorReply(res, 500, "Failed to read audit log: " + entries.error().message);
  // An array from the start, so that a log without entries prints as [] and not as null.
  auto list = database::Json::array();
  for (const auto& e : *entries) {
    list.push_back(database::Json{{"id", e.ID},
                                  {"at", TimeText(e.At)},
                                  {"actor", e.Actor},
                                  {"actor_kind", e.ActorKind},
                                  {"address", e.Address},
                                  {"method", e.Method},
                                  {"route", e.Route},
                                  {"object_kind", e.ObjectKind},
                                  {"object_id", e.ObjectID},
                                  {"object_name", e.ObjectName},
                                  {"status", e.Status}});
  }
  JsonReply(res, list);
}

}  // namespace tunlark::server
