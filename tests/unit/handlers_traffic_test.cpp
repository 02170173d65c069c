/*
 * Tests that follow byte counters from a statistics pass into the traffic ledger and tunlark.db,
 * and out again through the traffic, metrics, limits and delete handlers. The fixture puts a
 * ledger on an open side store under a fake clock. Counters come in either through Pass, which
 * writes them into the records and calls the pass hooks itself, or through RunStatsPass with a
 * faked wg dump. In both cases the unlocked hook is called after the readings. Other tests cover
 * counter restarts, a store locked by a second connection, an absent ledger, reply counts and the
 * uptime.
 */
#include "server/handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "database/tokens.h"
#include "handler_fixture.h"
#include "platform/crypto.h"
#include "records.h"
#include "server/auth_tokens.h"
#include "server/lifecycle.h"
#include "server/metrics.h"
#include "server/routes.h"

namespace tunlark::testing {
namespace {

using server::HandleChartScript;
using server::HandleClientTraffic;
using server::HandleDeleteClient;
using server::HandleDeleteServer;
using server::HandleMetrics;
using server::HandleTrafficTotals;
using wireguard::CounterReading;

// A whole number of days, so kT0 starts a five-minute, an hourly and a daily bucket at once. kT0 +
// 300 is then the start of the next five-minute bucket, and kT0 + 86400 begins a new bucket in all
// three widths.
constexpr int64_t kT0 = 20443 * 86400;  // 2025-12-21 00:00:00 UTC

// Server s1 with clients c1 and c2, tunlark.db open and a clock at kT0.
class TrafficHandlers : public HandlerTest {
 protected:
  TrafficHandlers() {
    AddClient("c1", "phone");
    AddClient("c2", "laptop");
    // The store is moved into app before the ledger opens, because the ledger is opened on
    // *app.side. EXPECT is used here since the ASSERT macros return from the function, which does
    // not compile in a constructor.
    auto side = database::SideStore::Open(host.paths.SideStoreFile());
    EXPECT_TRUE(side);
    app.side = std::move(*side);
    host.clock = &clock;
    clock.SetUnix(kT0);
    auto ledger = wireguard::TrafficLedger::Open(*app.side, app.host.Clock());
    EXPECT_TRUE(ledger);
    app.traffic = std::move(*ledger);
  }

  // One statistics pass at `at` seconds after kT0 that found these counters.
  void Pass(int64_t at, int64_t rx1, int64_t tx1, int64_t rx2, int64_t tx2) {
    clock.SetUnix(kT0 + at);
    // Index 0 is c1 and index 1 is c2, from the order of the AddClient calls in the constructor.
    // The values are absolute readings, as wg would show them, not increments.
    Records(app.database).Clients[0].RxBytes = rx1;
    Records(app.database).Clients[0].TxBytes = tx1;
    Records(app.database).Clients[1].RxBytes = rx2;
    Records(app.database).Clients[1].TxBytes = tx2;
    auto hooks = server::TrafficPassHooks(app);
    hooks.readings(wireguard::ReadCounters(Records(app.database)));
    hooks.unlocked();
    // The first duration is the 12 ms that the metrics test expects back as 0.012000 seconds.
    hooks.pass_done(std::chrono::milliseconds(12), std::chrono::milliseconds(2));
  }

  int64_t Rows(const std::string& table) {
    // Stays -1 if the transaction, the statement or the step fails, so a failed query cannot pass
    // for the empty table that some tests expect.
    int64_t count = -1;
    (void)app.side->Transaction([&](database::SideDb& db) -> Status {
      // SQL parameters cannot stand for a table name, so it is joined into the text; the callers
      // pass fixed names.
      auto select = db.Prepare("SELECT count(*) FROM " + table);
      if (!select) return Fail(select.error());
      if (auto row = select->Step(); row && *row) count = select->Int(0);
      return {};
    });
    return count;
  }
};

TEST_F(TrafficHandlers, ClientTrafficAnswersTotalsAndEveryBucket) {
  // The first reading of a client counts in full: 1000 bytes go into the bucket at kT0. The second
  // pass falls into the next bucket and adds only the difference, 1500 - 1000 = 500.
  Pass(0, 1000, 10, 0, 0);
  Pass(300, 1500, 20, 0, 0);
  auto res = Call(HandleClientTraffic, Get("/api/client/traffic?id=c1&range=24h"));
  EXPECT_TRUE(
      res.body.starts_with(R"({"client_id":"c1","total_rx":1500,"total_tx":20,"points":[[)"))
      << res.body;
  auto body = Parse(res);
  // 24 hours in steps of 300 seconds make 288 points, oldest first, with the current bucket at
  // index 287. Buckets without traffic are sent as zeros rather than left out, as index 285 shows.
  ASSERT_EQ(288u, body["points"].size());
  EXPECT_EQ(database::Json::parse("[" + std::to_string(kT0) + ",1000,10]"), body["points"][286]);
  EXPECT_EQ(database::Json::parse("[" + std::to_string(kT0 + 300) + ",500,10]"),
            body["points"][287]);
  EXPECT_EQ(database::Json::parse("[" + std::to_string(kT0 - 300) + ",0,0]"), body["points"][285]);

  // 30 days of hourly buckets are 720 points and a year of daily ones 365. The last request uses
  // c2, which has had no traffic, to show that the number of points does not depend on it.
  EXPECT_EQ(720u,
            Parse(Call(HandleClientTraffic, Get("/api/client/traffic?id=c1&range=30d")))["points"]
                .size());
  EXPECT_EQ(
      365u,
      Parse(Call(HandleClientTraffic, Get("/api/client/traffic?id=c2&range=1y")))["points"].size());
}

TEST_F(TrafficHandlers, ClientTrafficRefusesBadRangesAndUnknownClients) {
  // A missing range, an unlisted one and one in the wrong case all get the same refusal; there is
  // no default range.
  for (const char* target : {"/api/client/traffic?id=c1", "/api/client/traffic?id=c1&range=7d",
                             "/api/client/traffic?id=c1&range=24H"}) {
    ExpectError(Call(HandleClientTraffic, Get(target)), 400, "Invalid range: use 24h, 30d or 1y",
                target);
  }
  // A request without an id is answered like one with an unknown id: 404, not 400.
  for (const char* target :
       {"/api/client/traffic?range=24h", "/api/client/traffic?id=c9&range=1y"}) {
    ExpectError(Call(HandleClientTraffic, Get(target)), 404, "Client not found", target);
  }
  // An empty app.traffic is how the panel runs without its ledger. It comes last because every
  // later request in this test would get 503.
  app.traffic.reset();
  ExpectError(Call(HandleClientTraffic, Get("/api/client/traffic?id=c1&range=24h")), 503,
              "Traffic history unavailable");
  ExpectError(Call(HandleTrafficTotals, Get("/api/traffic/totals")), 503,
              "Traffic history unavailable");
}

TEST_F(TrafficHandlers, TotalsListEveryClientInStoredOrder) {
  Pass(0, 100, 1, 0, 0);
  Pass(5, 50, 2, 7, 3);  // c1 received less: its interface started again
  auto res = Call(HandleTrafficTotals, Get("/api/traffic/totals"));
  // Each direction is judged separately. c1's rx fell from 100 to 50, so the 50 is added whole and
  // gives 150. Its tx rose from 1 to 2, so only 1 is added and gives 2; treating the drop in rx as
  // a restart of both would give 3.
  EXPECT_EQ(R"([{"client_id":"c1","total_rx":150,"total_tx":2,"last_24h_rx":150,"last_24h_tx":2},)"
            R"({"client_id":"c2","total_rx":7,"total_tx":3,"last_24h_rx":7,"last_24h_tx":3}])"
            "\n",
            res.body);
  EXPECT_EQ("application/json", res.get_header_value("Content-Type"));

  // A null client list must still be answered as an empty JSON array, not as null.
  Records(app.database).Clients.SetNull();
  EXPECT_EQ("[]\n", Call(HandleTrafficTotals, Get("/api/traffic/totals")).body);
}

TEST_F(TrafficHandlers, DeletingAClientOrItsServerRemovesItsRows) {
  Pass(0, 100, 1, 200, 2);
  // The second pass is a full day later so that it also closes the daily bucket; one closed row
  // for each client is what the counts below rely on.
  Pass(86400, 300, 3, 400, 4);  // closes the first buckets into rows
  ASSERT_EQ(2, Rows("traffic_totals"));
  ASSERT_EQ(2, Rows("traffic_1d"));

  ASSERT_EQ(200, Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c1"}})).status);
  EXPECT_EQ(1, Rows("traffic_totals"));
  for (const char* table : {"traffic_5m", "traffic_1h", "traffic_1d"}) EXPECT_EQ(1, Rows(table));

  // c2 is never deleted by itself here: its rows have to go because its server does.
  ASSERT_EQ(200, Call(HandleDeleteServer, Post("/api/server/delete", {{"id", "s1"}})).status);
  for (const char* table : {"traffic_totals", "traffic_5m", "traffic_1h", "traffic_1d"}) {
    EXPECT_EQ(0, Rows(table)) << table;
  }
  // A pass that had read the counters before the deletion adds nothing back.
  app.traffic->Record({CounterReading{"c2", {900, 9}}}).value();
  EXPECT_EQ(0, Rows("traffic_totals"));
}

TEST_F(TrafficHandlers, StartUpAccountsRunningInterfacesWithoutChangingTheDatabase) {
  Pass(0, 1000, 10, 0, 0);
  // The interface kept running while the panel was down.
  runner.On({"wg", "show", "wg0", "dump"},
            FakeRunner::Answer{"PRIV\tPUB\t51820\toff\n"
                               "PUB-c1\t(none)\t198.51.100.7:5\t10.8.0.2/32\t0\t4000\t70\t0\n",
                               std::nullopt});
  const database::Database before = Records(app.database);
  server::AccountRunningInterfaces(app);
  // The ledger already held 1000 and 10 from the pass, so the dump of 4000 and 70 adds 3000 and
  // 60. The equal records and the absent save below show that only the ledger was changed.
  EXPECT_EQ((wireguard::TrafficCounters{4000, 70}), app.traffic->Summaries({"c1"})[0].total);
  EXPECT_EQ(before, Records(app.database));
  EXPECT_FALSE(Saved().has_value());
  // After the restart wg counts from zero.
  Pass(5, 300, 5, 0, 0);
  // Both counters are below the last reading of 4000 and 70, so they are added whole: 4000 + 300
  // and 70 + 5.
  EXPECT_EQ((wireguard::TrafficCounters{4300, 75}), app.traffic->Summaries({"c1"})[0].total);
}

// The dump of wg0 with c1's counters.
FakeRunner::Answer Dump(int64_t rx, int64_t tx) {
  return FakeRunner::Answer{
      fmt::format("PRIV\tPUB\t51820\toff\n"
                  "PUB-c1\t(none)\t198.51.100.7:5\t10.8.0.2/32\t0\t{}\t{}\t0\n",
                  rx, tx),
      std::nullopt};
}

TEST_F(TrafficHandlers, CountersThatRestartAndPassTheirLastReadingLoseNothing) {
  struct Case {
    const char* name;
    std::function<void()> restart;
  };
  const Case cases[] = {
      {"client switched off and on",
       [&] {
         // Two toggles leave the client as it was, which the Enabled checks after the loop depend
         // on.
         for (int i = 0; i < 2; ++i) {
           EXPECT_EQ(
               200,
               Call(server::HandleToggleClient, Post("/api/client/toggle", {{"id", "c1"}})).status);
         }
       }},
      {"server switched off and on",
       [&] {
         for (int i = 0; i < 2; ++i) {
           EXPECT_EQ(
               200,
               Call(server::HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}})).status);
         }
       }},
  };
  int64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = server::TrafficPassHooks(app);
    auto pass = [&] {
      (void)wireguard::RunStatsPass(app.host, app.database, hooks);
      hooks.unlocked();
    };
    // The previous reading is zero in both cases, by a new ledger or by the zero dump at the end
    // of the loop, so these counters are added in full.
    runner.On({"wg", "show", "wg0", "dump"}, Dump(100'000'000, 1'000'000));
    pass();
    expected += 100'000'000 + 1'000'000;
    // 50 MB more before the restart, then 120 MB on the new counter before
    // the next pass.
    runner.On({"wg", "show", "wg0", "dump"}, Dump(150'000'000, 1'000'000));
    // 120 MB is above the 100 MB of the last pass, so comparing the two would show 20 MB instead
    // of 170 MB received. The toggle handlers must therefore read the old counter before they
    // restart it. The dump stays at 150 MB through both toggles, yet its extra 50 MB may count
    // only once.
    c.restart();
    runner.On({"wg", "show", "wg0", "dump"}, Dump(120'000'000, 500'000));
    pass();
    expected += 50'000'000 + 120'000'000 + 500'000;
    const auto total = app.traffic->Summaries({"c1"})[0].total;
    EXPECT_EQ(expected, total.rx + total.tx);
    // A pass that sees the same counters adds nothing.
    pass();
    EXPECT_EQ(total, app.traffic->Summaries({"c1"})[0].total);
    // Start the next case from a counter at zero.
    runner.On({"wg", "show", "wg0", "dump"}, Dump(0, 0));
    pass();
    expected = total.rx + total.tx;
  }
  EXPECT_TRUE(Records(app.database).Clients[0].Enabled);
  EXPECT_TRUE(Records(app.database).Servers[0].Enabled);
}

TEST_F(TrafficHandlers, PassThatReadItsCountersBeforeARestartAddsNothingTwice) {
  auto hooks = server::TrafficPassHooks(app);
  runner.On({"wg", "show", "wg0", "dump"}, Dump(1000, 0));
  (void)wireguard::RunStatsPass(app.host, app.database, hooks);
  hooks.unlocked();
  // The pass's dumps ran, then a toggle read 1500 and restarted the peer
  // before the pass took the lock.
  const uint64_t restarts = app.traffic->Restarts();
  auto stale = hooks;
  // The first call runs the toggle and still answers the count from before it; later calls answer
  // the current count. The pass can thus see that a restart came in between, and must drop the
  // 1200 it read.
  stale.restarts = [&, first = true]() mutable {
    if (!first) return app.traffic->Restarts();
    first = false;
    runner.On({"wg", "show", "wg0", "dump"}, Dump(1500, 0));
    EXPECT_EQ(200,
              Call(server::HandleToggleClient, Post("/api/client/toggle", {{"id", "c1"}})).status);
    runner.On({"wg", "show", "wg0", "dump"}, Dump(1200, 0));
    return restarts;
  };
  (void)wireguard::RunStatsPass(app.host, app.database, stale);
  hooks.unlocked();
  // 1000 from the first pass and 500 more from the toggle's reading of 1500. Adding the stale
  // pass's 1200 as well would give 2700.
  EXPECT_EQ((wireguard::TrafficCounters{1500, 0}), app.traffic->Summaries({"c1"})[0].total);
}

// Another process's connection that holds tunlark.db locked while it lives.
class OutsideLock {
 public:
  explicit OutsideLock(const std::filesystem::path& file) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db_));
    // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first statement
    // that needs it.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  }
  ~OutsideLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(TrafficHandlers, BusyStoreAnswers503SoonAndLimitsAreStillEnforced) {
  using Clock = std::chrono::steady_clock;
  // The quota, the share link and the token are all written to tunlark.db, so they must be made
  // before OutsideLock takes it.
  ASSERT_EQ(200,
            Call(server::HandleUpdateLimits,
                 Post("/api/client/limits/update", {{"client_id", "c1"}, {"quota_bytes", "30000"}}))
                .status);
  database::Json link =
      Parse(Call(server::HandleCreateShareLink, Post("/api/client/share", {{"id", "c1"}})));
  const std::string token = server::NewApiToken();
  // The store gets only the hash; the plain token is kept for the Authorization header below.
  ASSERT_TRUE(
      database::CreateApiToken(*app.side, "ci", platform::Sha256Hex(token), 0, std::nullopt));
  auto hooks = server::TrafficPassHooks(app);
  runner.On({"wg", "show", "wg0", "dump"}, Dump(10000, 0));
  (void)wireguard::RunStatsPass(app.host, app.database, hooks);
  hooks.unlocked();
  // 10000 of 30000 bytes are used, so this pass must leave the client on. That makes the later
  // switch-off the effect of the new traffic alone.
  server::RunLimitsPass(app);
  ASSERT_TRUE(Records(app.database).Clients[0].Enabled);

  OutsideLock lock(host.paths.SideStoreFile());
  auto bearer = Get("/api/clients");
  bearer.set_header("Authorization", "Bearer " + token);
  struct Case {
    const char* name;
    std::function<httplib::Response()> request;
  };
  const Case cases[] = {
      {"token list", [&] { return Call(server::HandleTokens, Get("/api/tokens")); }},
      {"bearer token",
       [&] {
         httplib::Response res;
         // The gate refuses the request, but with 503 rather than 401: while the store is locked
         // it cannot tell whether the token is valid.
         EXPECT_FALSE(server::AuthGate(app, true)(bearer, res));
         return res;
       }},
      {"share link page", [&] { return Call(server::HandleShare, Get(link["url"])); }},
      {"share link config",
       [&] { return Call(server::HandleShare, Get(link["url"].get<std::string>() + "/config")); }},
      {"limits", [&] { return Call(server::HandleLimits, Get("/api/client/limits")); }},
      {"limits update",
       [&] {
         return Call(server::HandleUpdateLimits, Post("/api/client/limits/update",
                                                      {{"client_id", "c1"}, {"quota_bytes", "1"}}));
       }},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    ExpectError(c.request(), 503, "tunlark.db is busy: try again shortly", c.name);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500)) << c.name;
  }
  // Many at once neither queue behind each other nor wait long.
  const auto started = Clock::now();
  // For 48 requests to fit into 800 ms one after another, each could wait less than 17 ms, so the
  // bound fails if they queue on a shared lock for any real wait.
  std::vector<std::thread> threads;
  std::atomic<int> busy{0};
  for (int i = 0; i < 48; ++i) {
    threads.emplace_back([&] {
      if (Call(server::HandleTokens, Get("/api/tokens")).status == 503) ++busy;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(48, busy.load());
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(800));

  // Traffic past the quota while the store is locked: the pass cannot write
  // it, but the client goes off all the same.
  runner.On({"wg", "show", "wg0", "dump"}, Dump(45000, 0));
  (void)wireguard::RunStatsPass(app.host, app.database, hooks);
  hooks.unlocked();
  server::RunLimitsPass(app);
  // The ledger's total in memory is 45000, above the quota of 30000. The Enabled flag is in the
  // panel's records, not in tunlark.db, so it can change under the lock.
  EXPECT_FALSE(Records(app.database).Clients[0].Enabled);
  const auto lines = log.Lines();
  EXPECT_EQ(
      1, std::count(lines.begin(), lines.end(), "📦 Клиент phone отключён: исчерпан лимит трафика"));
  EXPECT_EQ((wireguard::TrafficCounters{45000, 0}), app.traffic->Summaries({"c1"})[0].total);
}

TEST_F(TrafficHandlers, TotalsCountedWhileTheStoreWasBusyAreWrittenLater) {
  auto hooks = server::TrafficPassHooks(app);
  runner.On({"wg", "show", "wg0", "dump"}, Dump(1000, 10));
  (void)wireguard::RunStatsPass(app.host, app.database, hooks);
  hooks.unlocked();
  {
    OutsideLock lock(host.paths.SideStoreFile());
    // The readings are 1500, 2000 and 2500, each 300 seconds apart, the width of one bucket in the
    // 24h range.
    for (int64_t step = 1; step <= 3; ++step) {
      clock.Advance(std::chrono::seconds(300));
      runner.On({"wg", "show", "wg0", "dump"}, Dump(1000 + step * 500, 10));
      (void)wireguard::RunStatsPass(app.host, app.database, hooks);
      hooks.unlocked();
    }
  }
  // The dump still answers 2500, so this pass brings no new traffic; it only gives the ledger a
  // chance to write what it held back.
  clock.Advance(std::chrono::seconds(300));
  (void)wireguard::RunStatsPass(app.host, app.database, hooks);
  hooks.unlocked();
  // Three passes ran under the lock, but the failure is logged once.
  const auto lines = log.Lines();
  EXPECT_EQ(
      1, std::count(
             lines.begin(), lines.end(),
             "⚠️  Ошибка записи трафика в tunlark.db: tunlark.db is busy"));
  // What a new start reads from the store: everything, in its buckets.
  auto reopened = wireguard::TrafficLedger::Open(*app.side, app.host.Clock());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((wireguard::TrafficCounters{2500, 10}), (*reopened)->Summaries({"c1"})[0].total);
  auto history = (*reopened)->History("c1", wireguard::TrafficRange::k24Hours);
  ASSERT_TRUE(history);
  int64_t sum = 0;
  for (const auto& point : history->points) sum += point.counters.rx;
  EXPECT_EQ(2500, sum);
}

TEST_F(TrafficHandlers, MetricsShowEveryFigureWithEscapedLabels) {
  // The names hold a quote, a backslash and a line feed, the characters that must be escaped in a
  // label value. The raw strings below show the escaped form.
  Records(app.database).Servers[0].Name = "office \"main\"\\";
  Records(app.database).Clients[0].Name = "phone\nof Ann";
  Records(app.database).Clients[0].LastHandshake = platform::Time::FromUnix(kT0 - 100);
  Records(app.database).Clients[1].Enabled = false;
  Pass(0, 1000, 10, 0, 0);
  Pass(5, 1200, 40, 0, 0);
  app.metrics.CountReply(200);
  // -1 is the status of an httplib response that no handler has set, and it goes out as 200. It
  // counts as 2xx, which makes that figure 2.
  app.metrics.CountReply(-1);
  app.metrics.CountReply(401);

  auto res = Call(HandleMetrics, Get("/metrics"));
  EXPECT_EQ(200, res.status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", res.get_header_value("Content-Type"));
  const std::string c1 =
      R"({server="office \"main\"\\",interface="wg0",client="phone\nof Ann",client_id="c1"})";
  const std::string c2 =
      R"({server="office \"main\"\\",interface="wg0",client="laptop",client_id="c2"})";
  const std::string s1 = R"({server="office \"main\"\\",interface="wg0"})";
  for (const std::string& line : std::vector<std::string>{
           "# TYPE tunlark_client_received_bytes_total counter",
           "tunlark_client_received_bytes_total" + c1 + " 1200",
           "tunlark_client_sent_bytes_total" + c1 + " 40",
           "tunlark_client_received_bytes_total" + c2 + " 0",
           "tunlark_client_enabled" + c1 + " 1",
           "tunlark_client_enabled" + c2 + " 0",
           "tunlark_server_enabled" + s1 + " 1",
           "tunlark_server_peers" + s1 + " 1",
           "tunlark_stats_pass_duration_seconds 0.012000",
           "tunlark_stats_passes_total 2",
           R"(tunlark_http_requests_total{class="2xx"} 2)",
           R"(tunlark_http_requests_total{class="4xx"} 1)",
           R"(tunlark_http_requests_total{class="5xx"} 0)",
       }) {
    // The line feeds on both sides force a match of the whole line, so an expected value of 1 is
    // not found inside 1200.
    EXPECT_NE(std::string::npos, res.body.find("\n" + line + "\n")) << line << "\n" << res.body;
  }
  EXPECT_NE(std::string::npos,
            res.body.find("\ntunlark_client_last_handshake_age_seconds" + c1 + " "));
  EXPECT_EQ(std::string::npos, res.body.find("tunlark_client_last_handshake_age_seconds" + c2))
      << "no handshake, no age";

  // Without tunlark.db the lifetime counters are left out, the rest stays.
  app.traffic.reset();
  res = Call(HandleMetrics, Get("/metrics"));
  // The brace limits the search to samples; a TYPE line with the same name would not match.
  EXPECT_EQ(std::string::npos, res.body.find("tunlark_client_received_bytes_total{"));
  EXPECT_NE(std::string::npos, res.body.find("tunlark_client_enabled" + c1 + " 1"));
}

TEST_F(TrafficHandlers, RouterCountsEveryReplyAndGuardsTheNewRoutes) {
  server::Router router;
  server::SetupRoutes(app, router);
  for (const char* path :
       {"/metrics", "/api/traffic/totals", "/api/client/traffic", "/assets/chart.min.js"}) {
    auto req = Get(path);
    httplib::Response res;
    router.Dispatch(req, res);
    ExpectError(res, 401, "Unauthorized", path);
  }
  // Index 3 holds the 4xx replies, as index 0 stands for 1xx. The four refusals above give 4, and
  // the one from Admit makes it 5.
  EXPECT_EQ(4u, app.metrics.Read(app.host.Clock().Steady()).replies[3]);
  // A refusal before the body is read counts as well.
  auto req = Get("/metrics");
  httplib::Response res;
  EXPECT_FALSE(router.Admit(req, res));
  EXPECT_EQ(5u, app.metrics.Read(app.host.Clock().Steady()).replies[3]);
}

// The uptime is the host's steady time since the panel started; a step of
// the wall clock does not move it.
TEST(PanelUptime, GoesByTheHostSteadyClock) {
  TempDir dir;
  FakeRunner runner;
  FakeClock clock;
  platform::Host host = FakeHost(runner, dir.path());
  // The clock is set before App is built, so the start time and the later reading come from the
  // same clock.
  host.clock = &clock;
  server::App app(host);
  clock.Advance(std::chrono::milliseconds(90500));
  // The wall clock goes back a day while the steady clock keeps its 90.5 seconds; an uptime taken
  // from wall time would be negative.
  clock.SetUnix(FakeClock::kStart - 86400);
  httplib::Response res;
  HandleMetrics(app, httplib::Request{}, res);
  EXPECT_NE(std::string::npos, res.body.find("\ntunlark_uptime_seconds 90.500\n")) << res.body;
}

TEST_F(TrafficHandlers, ChartScriptIsDebiansChartJs) {
  auto res = Call(HandleChartScript, Get("/assets/chart.min.js"));
  EXPECT_EQ(200, res.status);
  EXPECT_EQ("text/javascript; charset=utf-8", res.get_header_value("Content-Type"));
  // Only the major version is fixed, so another 3.x release still passes.
  EXPECT_TRUE(res.body.starts_with("/*!\n * Chart.js v3.")) << res.body.substr(0, 40);
}

}  // namespace
}  // namespace tunlark::testing
