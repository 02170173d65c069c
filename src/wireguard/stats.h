#pragma once

#include <chrono>
#include <functional>

#include "database/guard.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// Time between statistics passes; the first pass also waits this long.
inline constexpr std::chrono::seconds kStatsPeriod{5};

// Reads every enabled server's `wg show IF dump` into its clients and saves
// the database.
void UpdateStats(platform::Host& host, const database::DatabaseGuard& db);

// When the pass after the one due at `due` is due, asked at `now` once that
// pass has ended: one period after `due`, or `now` when that moment has
// already gone by. Ticks missed meanwhile are dropped, not made up.
std::chrono::steady_clock::time_point NextStatsPass(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now);

// Runs UpdateStats under the database lock every 5 seconds, the first pass
// 5 seconds after the start, then `after_pass` (if any) without the lock;
// passes never overlap and missed ticks are dropped. Never returns.
[[noreturn]] void UpdateStatsLoop(platform::Host& host, database::SharedDatabase& shared,
                                  const std::function<void()>& after_pass = nullptr);

}  // namespace tunlark::wireguard
