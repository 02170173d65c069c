#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "database/client_limits.h"
#include "server/app.h"

namespace tunlark::server {

// Seconds since the epoch as client limits count them: the host's wall
// clock through the panel's LimitsClock.
int64_t LimitsNow(App& app);

// Received + sent bytes of every client as the traffic accounting has
// counted them, by client id.
std::map<std::string, int64_t> LifetimeBytes(App& app);

// Every client's limits from tunlark.db, or the last ones known while it
// cannot be read; nothing without the store or before a first read.
std::optional<std::map<std::string, database::ClientLimits>> CurrentLimits(App& app);

// Switches off the clients whose expiry has passed or whose quota is used
// up, and saves. Runs after each statistics pass; takes the database lock.
void RunLimitsPass(App& app);

// Why the disabled client `client_id` may not be switched on now, as the
// toggle's English 400 message; nothing when it may. The caller holds the
// database lock.
std::optional<std::string> SwitchOnRefusal(App& app, const std::string& client_id);

}  // namespace tunlark::server
