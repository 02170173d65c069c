#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "database/client_limits.h"
#include "database/models.h"
#include "platform/host.h"
#include "wireguard/traffic.h"

namespace tunlark::wireguard {

// Switches off, as the toggle does, every enabled client whose limits say
// it must be off at `now`, with one log line each ("⏰" for an expiry, "📦"
// for a used-up quota). `lifetime` holds the clients' received + sent bytes.
// Returns how many were switched off; the caller holds the database lock
// and saves.
// With `traffic`, the counters of each peer switched off are queued there as
// a restart.
int EnforceLimits(platform::Host& host, database::Database& db,
                  const std::map<std::string, database::ClientLimits>& limits,
                  const std::map<std::string, int64_t>& lifetime, int64_t now,
                  TrafficLedger* traffic = nullptr);

}  // namespace tunlark::wireguard
