#include "wireguard/stats.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace tunlark::wireguard {
namespace {

using Clock = std::chrono::steady_clock;

// Fields of a `wg show IF dump` peer line, counted from 0.
constexpr size_t kPublicKey = 0;
constexpr size_t kEndpoint = 2;
constexpr size_t kLatestHandshake = 4;
constexpr size_t kReceived = 5;
constexpr size_t kSent = 6;
constexpr size_t kPeerFields = 8;

int64_t NumberOrZero(std::string_view text) { return platform::ParseInt64(text).value_or(0); }

database::Client* FindPeerClient(database::Database& db, const database::Server& server,
                                 const std::string& public_key) {
  for (auto& client : db.Clients) {
    if (client.PublicKey == public_key && client.ServerID == server.ID) return &client;
  }
  return nullptr;
}

void ApplyPeerLine(database::Database& db, const database::Server& server,
                   const std::vector<std::string>& fields) {
  database::Client* client = FindPeerClient(db, server, fields[kPublicKey]);
  if (client == nullptr) return;
  client->RxBytes = NumberOrZero(fields[kReceived]);
  client->TxBytes = NumberOrZero(fields[kSent]);
  client->Endpoint = fields[kEndpoint];
  // 0 means no handshake yet: the last one seen stays.
  if (int64_t handshake = NumberOrZero(fields[kLatestHandshake]); handshake > 0) {
    client->LastHandshake = platform::Time::FromUnix(handshake);
  }
}

void ReadServerDump(platform::Host& host, database::Database& db, const database::Server& server) {
  auto run =
      host.Runner().Run({"wg", "show", server.Interface, "dump"}, platform::Capture::kStdout);
  if (!run.ok()) return;
  std::vector<std::string> lines = platform::Split(run.output, '\n');
  // The first line describes the interface itself.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::vector<std::string> fields = platform::Split(lines[i], '\t');
    if (fields.size() < kPeerFields) continue;
    ApplyPeerLine(db, server, fields);
  }
}

}  // namespace

void ReadStats(platform::Host& host, database::Database& db) {
  for (const auto& server : db.Servers) {
    if (server.Enabled) ReadServerDump(host, db, server);
  }
}

void UpdateStats(platform::Host& host, const database::DatabaseGuard& db) {
  ReadStats(host, *db);
  // A failed save is made good by the next pass.
  (void)db.Save();
}

Clock::time_point NextStatsPass(Clock::time_point due, Clock::time_point now) {
  return std::max(due + kStatsPeriod, now);
}

void UpdateStatsLoop(platform::Host& host, database::SharedDatabase& shared,
                     const StatsPassHooks& hooks) {
  Clock::time_point due = Clock::now() + kStatsPeriod;
  while (true) {
    std::this_thread::sleep_until(due);
    const Clock::time_point started = Clock::now();
    std::function<void()> unlocked;
    {
      database::DatabaseGuard db(shared);
      UpdateStats(host, db);
      if (hooks.under_lock) unlocked = hooks.under_lock(*db);
    }
    if (unlocked) unlocked();
    if (hooks.after_pass) hooks.after_pass();
    if (hooks.pass_done) hooks.pass_done(Clock::now() - started);
    due = NextStatsPass(due, Clock::now());
  }
}

}  // namespace tunlark::wireguard
