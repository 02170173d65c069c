#include "server/lifecycle.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "database/guard.h"
#include "database/limits.h"
#include "server/auth_handlers.h"
#include "server/policy.h"
#include "wireguard/limits.h"

namespace tunlark::server {
namespace {

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }
int64_t (*g_now)() = SystemNow;

}  // namespace

int64_t LimitsNow() { return g_now(); }
void SetLimitsClock(int64_t (*now)()) { g_now = now ? now : SystemNow; }

void RunLimitsPass(App& app) {
  if (!app.side) return;
  auto limits = database::LoadAllLimits(*app.side);
  if (!limits || limits->empty()) return;
  auto lifetime = database::LifetimeBytes(*app.side);
  if (!lifetime) return;
  const int64_t now = LimitsNow();
  for (auto& [id, entry] : *limits) {
    if (database::AdvancePeriod(entry, now, database::LifetimeOf(*lifetime, id))) {
      (void)database::SaveLimits(*app.side, id, entry);
    }
  }
  database::DatabaseGuard db(app.database);
  std::vector<std::string> were_on;
  for (const auto& client : db->Clients) {
    if (client.Enabled) were_on.push_back(client.ID);
  }
  const auto policies = CurrentPolicies(app);
  const auto before = Footprints(*db, policies);
  if (wireguard::EnforceLimits(app.host, *db, *limits, *lifetime, now) == 0) return;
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
  if (!app.side) return std::nullopt;
  auto limits = database::LoadAllLimits(*app.side);
  if (!limits) return std::nullopt;
  auto found = limits->find(client_id);
  if (found == limits->end()) return std::nullopt;
  auto lifetime = database::LifetimeBytes(*app.side);
  int64_t bytes = lifetime ? database::LifetimeOf(*lifetime, client_id) : 0;
  const int64_t now = LimitsNow();
  if (database::AdvancePeriod(found->second, now, bytes)) {
    (void)database::SaveLimits(*app.side, client_id, found->second);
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
