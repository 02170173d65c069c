/*
 * Brings each server's access chain and traffic shaping on the host in line with the stored
 * policies. FootprintOf works out which of the two a server needs, and EnforceServerPolicy
 * compares that with what stood before to choose between installing, removing and leaving alone.
 * The functions that are given a database reference rely on the caller's lock; ApplyStoredPolicies
 * takes it itself.
 */
#include "server/policy.h"

#include "database/guard.h"
#include "platform/log.h"
#include "wireguard/access_chain.h"
#include "wireguard/tc.h"

namespace tunlark::server {

database::Policies CurrentPolicies(App& app) {
  if (!app.side) return {};
  auto policies = database::LoadPolicies(*app.side);
  if (!policies) {
    platform::Log(
        Labeled("⚠️  Не удалось прочитать правила доступа из "
                "tunlark.db:",
                policies.error()));
    return {};
  }
  return std::move(*policies);
}

// Computed from the data alone, without asking the host. To serve as `before`, it has to be taken
// before the policies or the server change.
PolicyFootprint FootprintOf(const database::Server& server, const database::Database& db,
                            const database::Policies& policies) {
  return {wireguard::WantsAccessChain(server, db, policies),
          wireguard::WantsShaping(server, db, policies)};
}

std::map<std::string, PolicyFootprint> Footprints(const database::Database& db,
                                                  const database::Policies& policies) {
  std::map<std::string, PolicyFootprint> all;
  for (const auto& server : db.Servers) all[server.ID] = FootprintOf(server, db, policies);
  return all;
}

// Chain and shaping are decided separately. A wanted one is applied even if it already stood,
// since its contents may have changed; an unwanted one is removed only if `before` has it.
void EnforceServerPolicy(App& app, const database::Server& server, const database::Database& db,
                         const database::Policies& policies, PolicyFootprint before) {
  const PolicyFootprint wanted = FootprintOf(server, db, policies);
  if (wanted.chain) {
    wireguard::InstallAccessChain(app.host, server, db, policies);
  } else if (before.chain) {
    wireguard::RemoveAccessChain(app.host, server.Interface);
  }
  if (wanted.shaping) {
    wireguard::ApplyShaping(app.host, server, db, policies);
  } else if (before.shaping) {
    wireguard::ClearShaping(app.host, server.Interface);
  }
}

void EnforceAllPolicies(App& app, const database::Database& db, const database::Policies& policies,
                        const std::map<std::string, PolicyFootprint>& before) {
  // Goes by the servers in `db`, so one that appears only in `before` is not cleaned up here.
  for (const auto& server : db.Servers) {
    auto it = before.find(server.ID);
    EnforceServerPolicy(app, server, db, policies,
                        it == before.end() ? PolicyFootprint{} : it->second);
  }
}

// Leaves shaping alone and removes nothing; servers that want no chain are skipped.
void ReseatAccessChains(App& app, const database::Database& db,
                        const database::Policies& policies) {
  for (const auto& server : db.Servers) {
    if (wireguard::WantsAccessChain(server, db, policies)) {
      wireguard::InstallAccessChain(app.host, server, db, policies);
    }
  }
}

void ApplyStoredPolicies(App& app) {
  // Read before the lock is taken, so the database is not held while tunlark.db is read.
  const database::Policies policies = CurrentPolicies(app);
  database::DatabaseGuard db(app.database);
  // With an empty `before` every server counts as having nothing, so this installs what is wanted
  // and removes nothing.
  EnforceAllPolicies(app, *db, policies, {});
}

}  // namespace tunlark::server
