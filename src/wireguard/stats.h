#pragma once

#include <mutex>

#include "database/models.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// Reads every enabled server's `wg show IF dump` into its clients and saves
// the database. The caller holds the database lock.
void UpdateStats(platform::Host& host, database::Database& db);

// Runs UpdateStats under `db_lock` every 5 seconds, the first pass 5 seconds
// after the start; passes never overlap and missed ticks are dropped.
// Never returns.
[[noreturn]] void UpdateStatsLoop(platform::Host& host, database::Database& db, std::mutex& db_lock);

}  // namespace tunlark::wireguard
