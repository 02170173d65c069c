/*
 * Turns the peer lines of `wg` dumps into client counters, endpoints and handshakes, and hands the
 * counters on as readings. Each dump is cut into lines and fields, and an index over server ID and
 * public key finds the client to write to. The periodic pass runs the commands without the
 * database lock, applies the results and prepares the save under it, and writes after releasing
 * it. Since the database can change in between, dumps are matched with their servers again before
 * use.
 */
#include "wireguard/stats.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "wireguard/wg_tools.h"

namespace tunlark::wireguard {
namespace {

using Clock = std::chrono::steady_clock;

// Fields of a `wg show IF dump` peer line, counted from 0.
constexpr size_t kPublicKey = 0;
constexpr size_t kEndpoint = 2;
constexpr size_t kLatestHandshake = 4;
constexpr size_t kReceived = 5;
constexpr size_t kSent = 6;
// A line must have all eight although the highest index read is 6, so one cut short is dropped
// whole.
constexpr size_t kPeerFields = 8;

// Text that doesn't parse gives 0, which for a handshake keeps the stored time.
int64_t NumberOrZero(std::string_view text) { return platform::ParseInt64(text).value_or(0); }

// The first client of each (server ID, public key), built once per pass so
// that a dump line finds its client without walking the whole list.
class PeerIndex {
 public:
  // Holds pointers into db.Clients, so clients must not be added, removed or moved while the index
  // is in use.
  explicit PeerIndex(database::Database& db) {
    index_.reserve(db.Clients.size());
    for (auto& client : db.Clients)
      index_.try_emplace(Key{client.ServerID, client.PublicKey}, &client);
  }
  database::Client* Find(std::string_view server_id, std::string_view public_key) const {
    auto it = index_.find(Key{server_id, public_key});
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  using Key = std::pair<std::string_view, std::string_view>;
  // The standard library has no hash for pairs; the shifts make the result depend on which string
  // comes first.
  struct KeyHash {
    size_t operator()(const Key& key) const {
      size_t h = std::hash<std::string_view>()(key.first);
      return h ^ (std::hash<std::string_view>()(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                  (h >> 2));
    }
  };
  // The views point into the clients' own strings, which the pass does not
  // change.
  std::unordered_map<Key, database::Client*, KeyHash> index_;
};

// The first `kPeerFields` tab-separated fields of `line`; false when it has
// fewer.
bool PeerFields(std::string_view line, std::array<std::string_view, kPeerFields>& fields) {
  // With seven tabs, rounds 0 to 6 each cut a field and round 7 takes the rest. With six, round 6
  // finds no tab and the line is refused. Anything after an eighth tab is ignored.
  for (size_t i = 0; i < kPeerFields; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      if (i + 1 < kPeerFields) return false;
      fields[i] = line;
      return true;
    }
    fields[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  return true;
}

void ApplyPeerLine(const PeerIndex& index, const database::Server& server,
                   const std::array<std::string_view, kPeerFields>& fields,
                   std::vector<CounterReading>& readings) {
  // The server ID is part of the key, so one public key used on two servers keeps separate
  // counters. A peer that is no client of this server is skipped.
  database::Client* client = index.Find(server.ID, fields[kPublicKey]);
  if (client == nullptr) return;
  client->RxBytes = NumberOrZero(fields[kReceived]);
  client->TxBytes = NumberOrZero(fields[kSent]);
  client->Endpoint = fields[kEndpoint];
  // 0 means no handshake yet: the last one seen stays.
  if (int64_t handshake = NumberOrZero(fields[kLatestHandshake]); handshake > 0) {
    client->LastHandshake = platform::Time::FromUnix(handshake);
  }
  readings.push_back({client->ID, {client->RxBytes, client->TxBytes}});
}

void ApplyDump(const PeerIndex& index, const database::Server& server, std::string_view dump,
               std::vector<CounterReading>& readings) {
  std::array<std::string_view, kPeerFields> fields;
  // The first line describes the interface itself.
  for (bool first = true; !dump.empty(); first = false) {
    // Without a final newline `end` is npos: substr then takes the whole rest and the dump is
    // emptied, so the last line still counts.
    size_t end = dump.find('\n');
    std::string_view line = dump.substr(0, end);
    dump.remove_prefix(end == std::string_view::npos ? dump.size() : end + 1);
    if (first || line.empty() || !PeerFields(line, fields)) continue;
    ApplyPeerLine(index, server, fields, readings);
  }
}

// A failed run gives nullopt, which differs from an empty dump of a run that succeeded.
std::optional<std::string> RunDump(platform::Host& host, const std::string& interface) {
  auto run = WgShowDump(host, interface);
  if (!run.ok()) return std::nullopt;
  return std::move(run.output);
}

}  // namespace

std::vector<CounterReading> ApplyServerDump(database::Database& db, const database::Server& server,
                                            const std::string& dump) {
  std::vector<CounterReading> readings;
  ApplyDump(PeerIndex(db), server, dump, readings);
  return readings;
}

std::vector<CounterReading> ReadStats(platform::Host& host, database::Database& db) {
  const PeerIndex index(db);
  std::vector<CounterReading> readings;
  for (const auto& server : db.Servers) {
    if (!server.Enabled) continue;
    if (auto dump = RunDump(host, server.Interface)) ApplyDump(index, server, *dump, readings);
  }
  return readings;
}

// The caller's guard stays held through every `wg` run here, whereas RunStatsPass keeps the
// commands outside the lock.
void UpdateStats(platform::Host& host, const database::DatabaseGuard& db) {
  (void)ReadStats(host, *db);
  // A failed save is logged and made good by the next pass.
  (void)db.Save();
}

std::vector<ServerDump> ReadDumps(platform::Host& host, database::SharedDatabase& shared) {
  std::vector<ServerDump> dumps;
  {
    // The inner block ends the guard before the first command runs; ID and interface are copied
    // because the server list may change after that.
    database::DatabaseGuard db(shared);
    for (const auto& server : db->Servers) {
      if (server.Enabled) dumps.push_back({server.ID, server.Interface, std::nullopt});
    }
  }
  for (auto& dump : dumps) dump.output = RunDump(host, dump.interface);
  return dumps;
}

std::vector<CounterReading> ApplyDumps(database::Database& db,
                                       const std::vector<ServerDump>& dumps) {
  std::vector<CounterReading> readings;
  if (dumps.empty()) return readings;
  readings.reserve(db.Clients.size());
  const PeerIndex index(db);
  for (const auto& dump : dumps) {
    if (!dump.output) continue;
    const database::Server* server = database::FindServer(db, dump.server_id);
    // A server restarted under the same name passes these tests; the restart count compared in
    // RunStatsPass covers that case.
    if (server == nullptr || !server->Enabled || server->Interface != dump.interface) continue;
    ApplyDump(index, *server, *dump.output, readings);
  }
  return readings;
}

std::vector<CounterReading> CountersBeforeRestart(
    platform::Host& host, database::Database& db, const database::Server& server, bool live,
    const std::function<bool(const database::Client&)>& restarting) {
  std::vector<CounterReading> read;
  if (live) {
    // This updates every client the dump shows, but those `restarting` doesn't select get no
    // reading in the result.
    if (auto dump = RunDump(host, server.Interface)) ApplyDump(PeerIndex(db), server, *dump, read);
  }
  std::unordered_map<std::string_view, TrafficCounters> seen;
  // The keys are views, so `read` must stay unchanged while `seen` is in use.
  for (const auto& reading : read) seen.try_emplace(reading.client_id, reading.counters);
  std::vector<CounterReading> readings;
  for (const auto& client : db.Clients) {
    if (client.ServerID != server.ID || !restarting(client)) continue;
    // A peer the dump did not show moves nothing more: a zero reading only
    // starts its count again.
    auto it = seen.find(client.ID);
    readings.push_back({client.ID, it == seen.end() ? TrafficCounters{} : it->second, true});
  }
  return readings;
}

// With a period of 5, due 100 and now 102 give 105. With now 112 the result is 112: the ticks at
// 105 and 110 become one immediate pass, and later ones count from 112.
Clock::time_point NextStatsPass(Clock::time_point due, Clock::time_point now) {
  return std::max(due + kStatsPeriod, now);
}

Clock::duration RunStatsPass(platform::Host& host, database::SharedDatabase& shared,
                             const StatsPassHooks& hooks) {
  // Taken before the first dump: if read later, a restart between a dump and this call would go
  // unnoticed and old counters would be applied.
  const uint64_t restarts = hooks.restarts ? hooks.restarts() : 0;
  const std::vector<ServerDump> dumps = ReadDumps(host, shared);
  database::PreparedSave save;
  Clock::time_point locked;
  Clock::time_point released;
  {
    database::DatabaseGuard db(shared);
    // Read once the guard exists, so time spent waiting for the lock isn't counted as holding it.
    locked = host.Clock().Steady();
    // Counters read before a restart that was accounted first are older
    // than the restart's own reading; the next pass reads them anew.
    if (!hooks.restarts || hooks.restarts() == restarts) {
      std::vector<CounterReading> readings = ApplyDumps(*db, dumps);
      if (hooks.readings) hooks.readings(std::move(readings));
    }
    // Prepared even when the readings were dropped, and declared outside the block so that it
    // outlives the guard.
    save = db.PrepareSave();
    released = host.Clock().Steady();
  }
  // A failed save is logged and made good by the next pass.
  (void)shared.WritePrepared(save);
  return released - locked;
}

void UpdateStatsLoop(platform::Host& host, database::SharedDatabase& shared,
                     const StatsPassHooks& hooks) {
  Clock::time_point due = host.Clock().Steady() + kStatsPeriod;
  while (true) {
    // Returns at once when `due` is already past.
    std::this_thread::sleep_until(due);
    const Clock::time_point started = host.Clock().Steady();
    const Clock::duration held = RunStatsPass(host, shared, hooks);
    if (hooks.unlocked) hooks.unlocked();
    if (hooks.after_pass) hooks.after_pass();
    // Taken before `pass_done`, so the time that hook needs is neither reported nor seen by
    // NextStatsPass.
    const Clock::time_point finished = host.Clock().Steady();
    if (hooks.pass_done) hooks.pass_done(finished - started, held);
    due = NextStatsPass(due, finished);
  }
}

}  // namespace tunlark::wireguard
