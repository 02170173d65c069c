/*
 * Serves isolation, access rules and speed limits as JSON. A change is checked as form text first;
 * then, inside the WithServer or WithClient callback, the handler takes a footprint of the policy
 * in force, saves the change to the side store, patches its own Policies copy to match and passes
 * both to EnforceServerPolicy. The footprint must come before the patch, or it would describe the
 * new state. The save comes before the patch too, so a failed write returns with enforcement
 * untouched. Replies are built from the patched copy, with no second read.
 */
#include <fmt/format.h>

#include "database/client_policy.h"
#include "database/guard.h"
#include "platform/text.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/lookup.h"
#include "server/policy.h"

namespace tunlark::server {
namespace {

using database::DatabaseGuard;
using database::Json;
using database::Policies;
using database::SpeedLimit;

// At most this many entries in a client's list, and this many bytes of text.
constexpr size_t kMaxRules = 64;
constexpr size_t kMaxRulesText = 4096;

constexpr std::string_view kStoreClosed = "Access rules are unavailable: tunlark.db is not open";

// An unset limit becomes JSON null, so the key is present in the reply either way.
Json Optional(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json ClientPolicyJson(const std::string& client_id, const Policies& policies) {
  Json value = Json::object();
  value["client_id"] = client_id;
  Json rules = Json::array();
  // A client without rules gives a null pointer here, and the reply then carries an empty array
  // rather than null.
  if (const auto* list = policies.RulesOf(client_id)) {
    for (const auto& rule : *list) rules.push_back(rule.Text());
  }
  value["rules"] = rules;
  const SpeedLimit speed = policies.SpeedOf(client_id);
  value["download_kbit"] = Optional(speed.down_kbit);
  value["upload_kbit"] = Optional(speed.up_kbit);
  return value;
}

Json IsolationJson(const std::string& server_id, const Policies& policies) {
  Json value = Json::object();
  value["server_id"] = server_id;
  value["isolated"] = policies.isolated_servers.contains(server_id);
  return value;
}

// A speed field as sent: nothing when it was not sent, no limit for "" or
// "0", else 1 to kMaxSpeedKbit. The error is the 400 text.
using SpeedChange = std::optional<std::optional<int64_t>>;
// The outer optional says whether the field was sent, the inner one holds the limit. An absent
// field gives an empty outer optional, "0" gives an outer one holding nullopt, and "1" gives an
// outer one holding 1.
Result<SpeedChange> SpeedField(const Request& req, const std::string& name) {
  auto text = FormField(req, name);
  if (!text) return SpeedChange();
  // The in_place form is needed: a plain std::nullopt would build an empty outer optional, which
  // means "not sent", and the old limit would stay instead of being cleared.
  if (text->empty() || *text == "0") return SpeedChange(std::in_place, std::nullopt);
  auto kbit = platform::ParseInt64(*text);
  if (!kbit || *kbit < 1 || *kbit > database::kMaxSpeedKbit) {
    return Fail(fmt::format("Invalid {}: a whole number of kbit/s from 1 to {}, or empty for none",
                            name, database::kMaxSpeedKbit));
  }
  return SpeedChange(std::in_place, *kbit);
}

}  // namespace

void HandlePolicies(App& app, const Request&, Response& res) {
  if (!app.side) return ErrorReply(res, 503, std::string(kStoreClosed));
  auto policies = database::LoadPolicies(*app.side);
  if (!policies)
    return ErrorReply(res, 500, "Failed to read access rules: " + policies.error().message);
  Json servers = Json::array();
  for (const auto& id : policies->isolated_servers) servers.push_back(IsolationJson(id, *policies));
  // A client may have rules, a speed limit or both. Collecting the ids in a set lists each client
  // once, in sorted order.
  std::set<std::string> ids;
  for (const auto& [id, rules] : policies->rules) ids.insert(id);
  for (const auto& [id, speed] : policies->speeds) ids.insert(id);
  Json clients = Json::array();
  for (const auto& id : ids) clients.push_back(ClientPolicyJson(id, *policies));
  Json value = Json::object();
  value["servers"] = servers;
  value["clients"] = clients;
  JsonReply(res, value);
}

void HandleServerIsolation(App& app, const Request& req, Response& res) {
  const std::string id = FormValue(req, "id");
  // Stays empty for any method but POST; the callback then skips saving and enforcing and just
  // reports the current state.
  std::optional<bool> isolated;
  if (req.method == "POST") {
    const std::string text = FormValue(req, "isolated");
    if (text != "true" && text != "false") {
      return ErrorReply(res, 400, "Invalid isolated: use true or false");
    }
    isolated = text == "true";
  }
  WithServer(app, res, id, [&](const DatabaseGuard& db, database::Server& server) {
    if (!app.side) return ErrorReply(res, 503, std::string(kStoreClosed));
    Policies policies = CurrentPolicies(app);
    if (isolated) {
      // Taken while policies still holds the old isolation flag, so that enforcement can compare
      // old with new.
      const PolicyFootprint before = FootprintOf(server, *db, policies);
      if (auto saved = database::SaveIsolation(*app.side, server.ID, *isolated); !saved) {
        return ErrorReply(res, 500, "Failed to save isolation: " + saved.error().message);
      }
      if (*isolated) {
        policies.isolated_servers.insert(server.ID);
      } else {
        policies.isolated_servers.erase(server.ID);
      }
      EnforceServerPolicy(app, server, *db, policies, before);
    }
    JsonReply(res, IsolationJson(server.ID, policies));
  });
}

void HandleClientPolicy(App& app, const Request& req, Response& res) {
  const std::string id = FormValue(req, "id");
  WithClient(app, res, id, [&](const DatabaseGuard&, database::Client& client) {
    if (!app.side) return ErrorReply(res, 503, std::string(kStoreClosed));
    JsonReply(res, ClientPolicyJson(client.ID, CurrentPolicies(app)));
  });
}

void HandleUpdateAccessRules(App& app, const Request& req, Response& res) {
  if (RequirePost(req, res) == Replied::kYes) return;
  const std::string id = FormValue(req, "client_id");
  const std::string text = FormValue(req, "rules");
  // The byte cap is checked before parsing, which bounds the parser's input; the entry cap has to
  // wait until the list exists.
  if (text.size() > kMaxRulesText) {
    return ErrorReply(res, 400, fmt::format("Invalid rules: at most {} bytes", kMaxRulesText));
  }
  auto rules = database::ParseAccessRules(text);
  if (!rules) return ErrorReply(res, 400, "Invalid rules: " + rules.error().message);
  if (rules->size() > kMaxRules) {
    return ErrorReply(res, 400, fmt::format("Invalid rules: at most {} entries", kMaxRules));
  }
  WithClient(app, res, id, [&](const DatabaseGuard& db, database::Client& client) {
    if (!app.side) return ErrorReply(res, 503, std::string(kStoreClosed));
    Policies policies = CurrentPolicies(app);
    const database::Server* server = database::FindServer(*db, client.ServerID);
    // A client may name a server that has no record. Its rules are still saved and returned, but
    // there is nothing to enforce, so an empty footprint stands in and the enforcement below is
    // skipped.
    const PolicyFootprint before = server ? FootprintOf(*server, *db, policies) : PolicyFootprint{};
    if (auto saved = database::SaveAccessRules(*app.side, client.ID, *rules); !saved) {
      return ErrorReply(res, 500, "Failed to save access rules: " + saved.error().message);
    }
    // Having no rules is kept as no entry in the map, not as an entry with an empty list.
    if (rules->empty()) {
      policies.rules.erase(client.ID);
    } else {
      policies.rules[client.ID] = *rules;
    }
    if (server) EnforceServerPolicy(app, *server, *db, policies, before);
    JsonReply(res, ClientPolicyJson(client.ID, policies));
  });
}

void HandleUpdateSpeedLimit(App& app, const Request& req, Response& res) {
  if (RequirePost(req, res) == Replied::kYes) return;
  const std::string id = FormValue(req, "client_id");
  // Both fields are parsed before the client is looked up, so a bad upload value rejects the
  // request before a good download value is stored.
  auto down = SpeedField(req, "download_kbit");
  if (!down) return ErrorReply(res, 400, down.error().message);
  auto up = SpeedField(req, "upload_kbit");
  if (!up) return ErrorReply(res, 400, up.error().message);
  WithClient(app, res, id, [&](const DatabaseGuard& db, database::Client& client) {
    if (!app.side) return ErrorReply(res, 503, std::string(kStoreClosed));
    Policies policies = CurrentPolicies(app);
    const database::Server* server = database::FindServer(*db, client.ServerID);
    const PolicyFootprint before = server ? FootprintOf(*server, *db, policies) : PolicyFootprint{};
    // Starts from the current limits, so a field that was not sent keeps its value. With 1000 down
    // and 500 up, a request with only upload_kbit=0 leaves 1000 down and no upload limit.
    SpeedLimit speed = policies.SpeedOf(client.ID);
    // The test looks at the outer optional, "was it sent"; the value copied is the inner one,
    // which may be empty and then clears the limit.
    if (*down) speed.down_kbit = **down;
    if (*up) speed.up_kbit = **up;
    if (auto saved = database::SaveSpeedLimit(*app.side, client.ID, speed); !saved) {
      return ErrorReply(res, 500, "Failed to save speed limits: " + saved.error().message);
    }
    if (speed.Empty()) {
      policies.speeds.erase(client.ID);
    } else {
      policies.speeds[client.ID] = speed;
    }
    if (server) EnforceServerPolicy(app, *server, *db, policies, before);
    JsonReply(res, ClientPolicyJson(client.ID, policies));
  });
}

}  // namespace tunlark::server
