#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/guard.h"
#include "platform/host.h"
#include "wireguard/traffic.h"

namespace tunlark::wireguard {

// Time between statistics passes; the first pass also waits this long.
inline constexpr std::chrono::seconds kStatsPeriod{5};

// Reads every enabled server's `wg show IF dump` into its clients, without
// saving; returns the counters of each client a dump line reached.
std::vector<CounterReading> ReadStats(platform::Host& host, database::Database& db);

// Reads every enabled server's `wg show IF dump` into its clients and saves
// the database.
void UpdateStats(platform::Host& host, const database::DatabaseGuard& db);

// Applies the output of `wg show IF dump` of `server` to its clients in `db`:
// counters, endpoint and (when above 0) the latest handshake of each peer
// line; malformed lines and fields are passed over. Returns the counters of
// each client a line reached.
std::vector<CounterReading> ApplyServerDump(database::Database& db, const database::Server& server,
                                            const std::string& dump);

// One enabled server's `wg show IF dump`, run without the database lock.
struct ServerDump {
  std::string server_id;
  std::string interface;
  std::optional<std::string> output;  // nothing when the run failed
};

// Runs `wg show IF dump` for every enabled server, in order: the servers are
// copied under a brief hold of the lock, the runs happen without it.
std::vector<ServerDump> ReadDumps(platform::Host& host, database::SharedDatabase& shared);

// Applies dumps that ReadDumps made to `db`, passing over servers that went,
// changed or were switched off meanwhile; returns the counters of each
// client a dump line reached. The caller holds the lock.
std::vector<CounterReading> ApplyDumps(database::Database& db,
                                       const std::vector<ServerDump>& dumps);

// Readings of the clients of `server` that `restarting` selects, taken just
// before the panel restarts their peers or the interface, each marked so
// that the accounting counts the next reading from zero. When `live` (the
// peers are on the running interface) the server's dump is read into `db`
// first; a client it does not show reads zero, which moves nothing. The
// caller holds the lock.
std::vector<CounterReading> CountersBeforeRestart(
    platform::Host& host, database::Database& db, const database::Server& server, bool live,
    const std::function<bool(const database::Client&)>& restarting);

// When the pass after the one due at `due` is due, asked at `now` once that
// pass has ended: one period after `due`, or `now` when that moment has
// already gone by. Ticks missed meanwhile are dropped, not made up.
std::chrono::steady_clock::time_point NextStatsPass(std::chrono::steady_clock::time_point due,
                                                    std::chrono::steady_clock::time_point now);

// What the loop does around each pass.
struct StatsPassHooks {
  // How many counter restarts the accounting has been told of. A pass whose
  // dumps began before a restart that came first under the lock applies
  // nothing: its counters are older than the restart's.
  std::function<uint64_t()> restarts;
  // Runs under the lock with the pass's readings; must not wait.
  std::function<void(std::vector<CounterReading>)> readings;
  // Runs after the pass's save, without the lock.
  std::function<void()> unlocked;
  // Runs after that, without the lock.
  std::function<void()> after_pass;
  // Runs when a pass and all of the above have ended, with how long they
  // took and how long of it the database lock was held.
  std::function<void(std::chrono::steady_clock::duration, std::chrono::steady_clock::duration)>
      pass_done;
};

// One statistics pass: the dumps without the lock; under it the counters
// applied, `readings` handed on and db.json encoded; its write after the
// lock is released. Returns how long the lock was held.
std::chrono::steady_clock::duration RunStatsPass(platform::Host& host,
                                                 database::SharedDatabase& shared,
                                                 const StatsPassHooks& hooks = {});

// Runs RunStatsPass every 5 seconds, the first pass 5 seconds after the
// start, with `hooks` around it; passes never overlap and missed ticks are
// dropped. Never returns.
[[noreturn]] void UpdateStatsLoop(platform::Host& host, database::SharedDatabase& shared,
                                  const StatsPassHooks& hooks = {});

}  // namespace tunlark::wireguard
