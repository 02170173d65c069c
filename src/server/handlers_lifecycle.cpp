/*
 * Shows and changes the expiry date and traffic quota of clients. The limits live in the side
 * store, apart from the main database, and app.known_limits holds a copy in memory that both
 * handlers refresh. An update reads the stored limits, applies the sent fields to a copy, restarts
 * the quota count where needed, saves, and only then refreshes the memory. Usage is derived from
 * the client's lifetime traffic, not sent by the caller.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "database/client_limits.h"
#include "database/guard.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/lifecycle.h"
#include "server/store_reply.h"
#include "wireguard/enforce_limits.h"

namespace tunlark::server {
namespace {

using database::ClientLimits;
using database::Json;

// Absent limits are written as null rather than left out, so a reader can tell "no limit" from a
// missing field. `lifetime` is the client's total traffic, from which QuotaUsed works out the part
// that counts against the quota.
Json LimitsJson(const std::string& client_id, const ClientLimits& limits, int64_t lifetime) {
  Json value = Json::object();
  value["client_id"] = client_id;
  if (limits.expires_at) {
    value["expires_at"] = platform::FormatRFC3339(platform::Time{*limits.expires_at, 0, 0});
  } else {
    value["expires_at"] = nullptr;
  }
  if (limits.quota_bytes) {
    value["quota_bytes"] = *limits.quota_bytes;
  } else {
    value["quota_bytes"] = nullptr;
  }
  value["quota_period"] = limits.quota_period;
  value["quota_reset_day"] = limits.quota_reset_day;
  value["quota_used"] = database::QuotaUsed(limits, lifetime);
  return value;
}

// Applies the fields that were sent to `limits`; an error names the field.
std::optional<std::string> ApplyFields(const Request& req, ClientLimits& limits) {
  // A field that was not sent leaves the limit alone, while one sent empty removes the expiry
  // date.
  if (auto text = FormField(req, "expires_at")) {
    if (text->empty()) {
      limits.expires_at.reset();
    } else if (auto time = platform::ParseRFC3339(*text)) {
      limits.expires_at = time->seconds;
    } else {
      return "Invalid expires_at: use RFC 3339, such as 2027-01-31T18:00:00Z";
    }
  }
  if (auto text = FormField(req, "quota_bytes")) {
    auto bytes = platform::ParseInt64(*text);
    // Empty text and "0" both remove the quota; "-5" and "abc" reach the error branch, since
    // neither gives a positive number.
    if (text->empty() || (bytes && *bytes == 0)) {
      limits.quota_bytes.reset();
    } else if (bytes && *bytes > 0) {
      limits.quota_bytes = *bytes;
    } else {
      return "Invalid quota_bytes: a whole number of bytes, 0 or empty for none";
    }
  }
  // Unlike the two fields above, an empty period or reset day means no change, because these
  // always have a value.
  if (auto text = FormField(req, "quota_period"); text && !text->empty()) {
    if (*text != "total" && *text != "monthly") return "quota_period must be total or monthly";
    limits.quota_period = *text;
  }
  if (auto text = FormField(req, "quota_reset_day"); text && !text->empty()) {
    auto day = platform::ParseInt64(*text);
    // The range check comes before the cast to int, so the narrowing can't lose anything.
    if (!day || *day < 1 || *day > 31) return "quota_reset_day must be a day of the month, 1 to 31";
    limits.quota_reset_day = static_cast<int>(*day);
  }
  return std::nullopt;
}

// Every client's limits; nothing once the failure is answered.
std::optional<std::map<std::string, ClientLimits>> LoadLimitsOrReply(App& app, Response& res) {
  // Once this returns nothing the reply is already written, so callers must return without
  // touching it.
  if (!app.side) {
    ErrorReply(res, 500, "Client limits are unavailable: tunlark.db is not open");
    return std::nullopt;
  }
  auto limits = database::LoadAllLimits(*app.side);
  if (!limits) {
    StoreErrorReply(res, limits.error(), "Failed to read client limits");
    return std::nullopt;
  }
  return std::move(*limits);
}

}  // namespace

void HandleLimits(App& app, const Request&, Response& res) {
  auto limits = LoadLimitsOrReply(app, res);
  if (!limits) return;
  app.known_limits.Remember(*limits);
  const auto lifetime = LifetimeBytes(app);
  Json list = Json::array();
  for (const auto& [id, entry] : *limits) {
    list.push_back(LimitsJson(id, entry, database::LifetimeOf(lifetime, id)));
  }
  JsonReply(res, list);
}

void HandleUpdateLimits(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string client_id = FormValue(req, "client_id");
  {
    // The lock is held just for the existence check and released before the side store is read.
    database::DatabaseGuard db(app.database);
    if (database::FindClient(*db, client_id) == nullptr) {
      return ErrorReply(res, 404, "Client not found");
    }
  }
  auto all = LoadLimitsOrReply(app, res);
  if (!all) return;
  const int64_t lifetime = database::LifetimeOf(LifetimeBytes(app), client_id);
  // A client with no stored entry gets a default one from operator[], so its first update follows
  // the same path as later ones.
  ClientLimits before = (*all)[client_id];
  ClientLimits limits = before;
  // Fields are applied to a copy, so an error in a later field leaves nothing half changed.
  if (auto error = ApplyFields(req, limits)) return ErrorReply(res, 400, *error);

  // A new quota, or a new way of counting it, starts counting now; a raised
  // or lowered allowance keeps what was used.
  if (limits.quota_bytes && (!before.quota_bytes || before.quota_period != limits.quota_period ||
                             before.quota_reset_day != limits.quota_reset_day)) {
    // Raising a quota from 10 to 20 GB with the same period and day skips this. Removing a quota
    // and setting it again later does not, as `before` then has none, and the count starts afresh
    // from the current lifetime total.
    database::StartQuota(limits, LimitsNow(app), lifetime);
  }
  if (auto saved = database::SaveLimits(*app.side, client_id, limits); !saved) {
    return StoreErrorReply(res, saved.error(), "Failed to save client limits");
  }
  // Remembered only after the save, so memory never holds limits that the store refused.
  app.known_limits.Remember(client_id, limits);
  JsonReply(res, LimitsJson(client_id, limits, lifetime));
}

}  // namespace tunlark::server
