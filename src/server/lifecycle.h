#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/app.h"

namespace tunlark::server {

// Seconds since the epoch, the clock of client limits. Tests replace it.
int64_t LimitsNow();
void SetLimitsClock(int64_t (*now)());

// Switches off the clients whose expiry has passed or whose quota is used
// up, and saves. Runs after each statistics pass; takes the database lock.
void RunLimitsPass(App& app);

// Why the disabled client `client_id` may not be switched on now, as the
// toggle's English 400 message; nothing when it may. The caller holds the
// database lock.
std::optional<std::string> SwitchOnRefusal(App& app, const std::string& client_id);

}  // namespace tunlark::server
