#include "server/lifecycle.h"

#include <map>
#include <string>
#include <vector>

#include "database/client_limits.h"
#include "database/guard.h"
#include "server/handlers.h"
#include "server/policy.h"
#include "wireguard/enforce_limits.h"

namespace tunlark::server {
int64_t LimitsNow(App& app) {
  return app.limits_clock.Read(platform::UnixSeconds(app.host.Clock().Wall()));
}

std::map<std::string, int64_t> LifetimeBytes(App& app) {
  if (app.traffic) return app.traffic->LifetimeBytes();
  if (!app.side) return {};
  auto stored = database::LifetimeBytes(*app.side);
  return stored ? *stored : std::map<std::string, int64_t>{};
}

std::optional<std::map<std::string, database::ClientLimits>> CurrentLimits(App& app) {
  if (!app.side) return std::nullopt;
  auto limits = database::LoadAllLimits(*app.side);
  if (!limits) return app.known_limits.Recall();
  app.known_limits.Remember(*limits);
  return *limits;
}

void RunLimitsPass(App& app) {
  // Every pass reads the clock, so that a step is seen when it happens.
  const int64_t now = LimitsNow(app);
  // While tunlark.db cannot be read, the limits last read and the totals
  // counted in memory still switch clients off.
  auto limits = CurrentLimits(app);
  if (!limits || limits->empty()) return;
  const auto lifetime = LifetimeBytes(app);
  for (auto& [id, entry] : *limits) {
    if (database::AdvancePeriod(entry, now, database::LifetimeOf(lifetime, id))) {
      (void)database::SaveLimits(*app.side, id, entry);
      app.known_limits.Remember(id, entry);
    }
  }
  database::DatabaseGuard db(app.database);
  std::vector<std::string> were_on;
  for (const auto& client : db->Clients) {
    if (client.Enabled) were_on.push_back(client.ID);
  }
  const auto policies = CurrentPolicies(app);
  const auto before = Footprints(*db, policies);
  // Warnings first: the clients the pass is about to switch off are still on.
  if (app.notifier) app.notifier->CheckLimits(*db, *limits, lifetime, now);
  if (wireguard::EnforceLimits(app.host, *db, *limits, lifetime, now, app.traffic.get()) == 0) {
    return;
  }
  EnforceAllPolicies(app, *db, policies, before);
  // A failed save is logged and made good by the next save.
  (void)app.Save(db);
  // A client switched off by its limits loses its share links, as by the toggle.
  for (const auto& id : were_on) {
    const auto* client = database::FindClient(*db, id);
    if (client != nullptr && !client->Enabled) VoidShareLinks(app, id);
  }
}

std::optional<std::string> SwitchOnRefusal(App& app, const std::string& client_id) {
  auto limits = CurrentLimits(app);
  if (!limits) return std::nullopt;
  auto found = limits->find(client_id);
  if (found == limits->end()) return std::nullopt;
  const int64_t bytes = database::LifetimeOf(LifetimeBytes(app), client_id);
  const int64_t now = LimitsNow(app);
  if (database::AdvancePeriod(found->second, now, bytes)) {
    (void)database::SaveLimits(*app.side, client_id, found->second);
    app.known_limits.Remember(client_id, found->second);
  }
  switch (database::Breach(found->second, now, bytes)) {
    case database::LimitBreach::kExpired:
      return "Client has expired: clear its expiry or move it into the future first";
    case database::LimitBreach::kQuota:
      return "Client has used up its data quota: raise the quota or wait for the next period";
    case database::LimitBreach::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace tunlark::server
