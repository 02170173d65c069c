#pragma once

#include <chrono>
#include <functional>

#include "database/guard.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// Time between statistics passes; the first pass also waits this long.
inline constexpr std::chrono::seconds kStatsPeriod{5};

// Reads every enabled server's `wg show IF dump` into its clients, without
// saving.
void ReadStats(platform::Host& host, database::Database& db);

// Reads every enabled server's `wg show IF dump` into its clients and saves
// the database.
void UpdateStats(platform::Host& host, const database::DatabaseGuard& db);

// Applies the output of `wg show IF dump` of `server` to its clients in `db`:
// counters, endpoint and (when above 0) the latest handshake of each peer
// line; malformed lines and fields are passed over.
void ApplyServerDump(database::Database& db, const database::Server& server,
                     const std::string& dump);

// When the pass after the one due at `due` is due, asked at `now` once that
// pass has ended: one period after `due`, or `now` when that moment has
// already gone by. Ticks missed meanwhile are dropped, not made up.
std::chrono::steady_clock::time_point NextStatsPass(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now);

// What the loop does around each pass besides UpdateStats.
struct StatsPassHooks {
  // Runs under the lock right after UpdateStats and returns work to run once
  // the lock is released (or nothing), so that slow work needs only a copy.
  std::function<std::function<void()>(const database::Database&)> under_lock;
  // Runs after that work, without the lock.
  std::function<void()> after_pass;
  // Runs when a pass and all of the above have ended, with how long they took.
  std::function<void(std::chrono::steady_clock::duration)> pass_done;
};

// Runs UpdateStats under the database lock every 5 seconds, the first pass
// 5 seconds after the start, with `hooks` around it; passes never overlap
// and missed ticks are dropped. Never returns.
[[noreturn]] void UpdateStatsLoop(platform::Host& host, database::SharedDatabase& shared,
                                  const StatsPassHooks& hooks = {});

}  // namespace tunlark::wireguard
