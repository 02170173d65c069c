/*
 * Answers the panel's requests for traffic figures and feeds the traffic accounting when clients
 * are deleted, counters restart or a statistics pass runs. Both `app.traffic` and `app.side` may
 * be null, so their use hangs on a check: the two traffic handlers then reply 503, the other
 * functions skip that part. Those handlers take the database guard only inside small helpers and
 * query the history after it is gone. Store failures outside the handlers are logged and not
 * passed to the caller.
 */
#include "server/handlers.h"

#include <set>

#include "database/guard.h"
#include "platform/log.h"
#include "server/http_util.h"
#include "server/pages.h"
#include "server/store_reply.h"

namespace tunlark::server {
namespace {

// The fields both traffic replies share; one handler then adds `points` to the object, the other
// the `last_24h_` pair.
database::Json CountersJson(const std::string& id, const wireguard::TrafficCounters& total) {
  database::Json entry = database::Json::object();
  entry["client_id"] = id;
  entry["total_rx"] = total.rx;
  entry["total_tx"] = total.tx;
  return entry;
}

// Copies the IDs out, so the guard ends with this function and the caller can query the store
// without it.
std::vector<std::string> ClientIds(App& app) {
  database::DatabaseGuard db(app.database);
  std::vector<std::string> ids;
  ids.reserve(db->Clients.size());
  for (const auto& client : db->Clients) ids.push_back(client.ID);
  return ids;
}

bool ClientExists(App& app, const std::string& id) {
  database::DatabaseGuard db(app.database);
  return database::FindClient(*db, id) != nullptr;
}

}  // namespace

void HandleClientTraffic(App& app, const Request& req, Response& res) {
  std::string id = QueryValue(req, "id");
  auto range = wireguard::ParseTrafficRange(QueryValue(req, "range"));
  if (!range) return ErrorReply(res, 400, "Invalid range: use 24h, 30d or 1y");
  if (!ClientExists(app, id)) return ErrorReply(res, 404, "Client not found");
  if (!app.traffic) return ErrorReply(res, 503, "Traffic history unavailable");
  auto history = app.traffic->History(id, *range);
  if (!history) {
    if (history.error().code == ErrorCode::kBusy) return StoreBusyReply(res);
    return ErrorReply(res, 500, "Failed to read traffic history");
  }

  database::Json body = CountersJson(id, history->total);
  database::Json points = database::Json::array();
  for (const auto& point : history->points) {
    // A point goes out as a bare array, so its meaning rests on the order start, rx, tx.
    points.push_back(database::Json::array({point.start, point.counters.rx, point.counters.tx}));
  }
  body["points"] = std::move(points);
  JsonReply(res, body);
}

void HandleTrafficTotals(App& app, const Request&, Response& res) {
  std::vector<std::string> ids = ClientIds(app);
  if (!app.traffic) return ErrorReply(res, 503, "Traffic history unavailable");
  auto summaries = app.traffic->Summaries(ids);
  database::Json list = database::Json::array();
  for (size_t i = 0; i < ids.size(); ++i) {
    // Paired by index: `Summaries` has to give one entry per ID, in the order of `ids`.
    database::Json entry = CountersJson(ids[i], summaries[i].total);
    entry["last_24h_rx"] = summaries[i].last_24_hours.rx;
    entry["last_24h_tx"] = summaries[i].last_24_hours.tx;
    list.push_back(std::move(entry));
  }
  JsonReply(res, list);
}

void HandleChartScript(App&, const Request&, Response& res) {
  auto script = KeptEmbedded("chart.min.js");
  if (!script) return ErrorReply(res, 500, "open chart.min.js: file does not exist");
  KeptReply(res, std::move(script), "text/javascript; charset=utf-8");
}

void ForgetDeletedClient(App& app, const std::string& client_id) {
  if (app.traffic) app.traffic->Forget(client_id);
  if (!app.side) return;
  if (auto forgotten = app.side->ForgetClient(client_id); !forgotten) {
    platform::Log(Labeled("⚠️  Ошибка очистки tunlark.db:", forgotten.error()));
  }
}

void ForgetClientsOfDeletedServer(App& app, const database::Database& db,
                                  const std::vector<std::string>& client_ids) {
  if (app.traffic) {
    for (const auto& id : client_ids) app.traffic->Forget(id);
  }
  if (!app.side || client_ids.empty()) return;
  // One pass over the store rather than one per client.
  if (auto pruned = app.side->Prune(db); !pruned) {
    platform::Log(Labeled("⚠️  Ошибка очистки tunlark.db:", pruned.error()));
  }
}

void AccountRunningInterfaces(App& app) {
  if (!app.traffic) return;
  // The guard is a temporary that ends with this statement, so reading the interfaces below works
  // on a copy and does not hold the database.
  database::Database seen = *database::DatabaseGuard(app.database);
  // The start-up restarts every running interface, and one that was down
  // starts from zero as well: every count begins again after these.
  std::vector<wireguard::CounterReading> readings = wireguard::ReadStats(app.host, seen);
  std::set<std::string> read;
  for (auto& reading : readings) {
    reading.restarts = true;
    read.insert(reading.client_id);
  }
  // Clients without a reading still need the restart mark, so they get one with empty counters.
  // With clients A and B and a reading for A alone, B is added here.
  for (const auto& client : seen.Clients) {
    if (!read.contains(client.ID)) readings.push_back({client.ID, {}, true});
  }
  if (auto recorded = app.traffic->Record(std::move(readings)); !recorded) {
    platform::Log(Labeled("⚠️  Ошибка записи трафика в tunlark.db:",
                          recorded.error()));
  }
}

// Takes no guard and reads no interface: it only queues a zero reading per client of `db`, so no
// write error shows up here.
void CountersStartAgain(App& app, const database::Database& db) {
  if (!app.traffic) return;
  std::vector<wireguard::CounterReading> readings;
  readings.reserve(db.Clients.size());
  for (const auto& client : db.Clients) readings.push_back({client.ID, {}, true});
  app.traffic->Enqueue(std::move(readings));
}

// The hooks capture `app` by reference, so it must outlive them. Without `app.traffic` only
// `pass_done` is set.
wireguard::StatsPassHooks TrafficPassHooks(App& app) {
  // Only the loop's thread touches it: one log line when recording starts
  // failing, not one every pass.
  auto failing = std::make_shared<bool>(false);
  wireguard::StatsPassHooks hooks;
  if (app.traffic) {
    hooks.restarts = [&app] { return app.traffic->Restarts(); };
    hooks.readings = [&app](std::vector<wireguard::CounterReading> readings) {
      app.traffic->Enqueue(std::move(readings));
    };
    // Copies of this hook share one flag through the pointer. Passes that go ok, fail, fail, ok,
    // fail log at the second and the fifth, because a success clears the flag.
    hooks.unlocked = [&app, failing] {
      auto recorded = app.traffic->Flush();
      if (!recorded && !*failing) {
        platform::Log(Labeled("⚠️  Ошибка записи трафика в tunlark.db:",
                              recorded.error()));
      }
      *failing = !recorded;
    };
  }
  hooks.pass_done = [&app](std::chrono::steady_clock::duration took,
                           std::chrono::steady_clock::duration held) {
    app.metrics.PassDone(took, held);
  };
  return hooks;
}

}  // namespace tunlark::server
