#pragma once

#include <map>
#include <string>

#include "database/client_policy.h"
#include "database/models.h"
#include "server/app.h"

namespace tunlark::server {

// What of a server's policy stands on the host: its access chain, its
// shaping.
struct PolicyFootprint {
  bool chain = false;
  bool shaping = false;
};

// The stored policies; none when tunlark.db is not open or cannot be read
// (logged).
database::Policies CurrentPolicies(App& app);

PolicyFootprint FootprintOf(const database::Server& server, const database::Database& db,
                            const database::Policies& policies);

// Every server's footprint, by server id.
std::map<std::string, PolicyFootprint> Footprints(const database::Database& db,
                                                  const database::Policies& policies);

// Brings one server's chain and shaping in line with `policies`. `before`
// is what stood on the host, so that what is no longer wanted goes and a
// server that never had either runs no command. The caller holds the lock.
void EnforceServerPolicy(App& app, const database::Server& server, const database::Database& db,
                         const database::Policies& policies, PolicyFootprint before);

// The same for every server, with `before` by server id.
void EnforceAllPolicies(App& app, const database::Database& db, const database::Policies& policies,
                        const std::map<std::string, PolicyFootprint>& before);

// Builds every chain anew, which puts its jump first in FORWARD again after
// rules were inserted above it (port forwards, an interface's PostUp).
void ReseatAccessChains(App& app, const database::Database& db, const database::Policies& policies);

// At start-up and after a restore, once the interfaces are up: every chain
// and every shaping from tunlark.db. Takes the lock.
void ApplyStoredPolicies(App& app);

}  // namespace tunlark::server
