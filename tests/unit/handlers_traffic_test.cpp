#include "server/handlers_traffic.h"

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "records.h"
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

constexpr int64_t kT0 = 20443 * 86400;  // 2025-12-21 00:00:00 UTC

// Server s1 with clients c1 and c2, tunlark.db open and a clock at kT0.
class TrafficHandlers : public HandlerTest {
 protected:
  TrafficHandlers() {
    AddClient("c1", "phone");
    AddClient("c2", "laptop");
    auto side = database::SideStore::Open(host.paths.SideStoreFile());
    EXPECT_TRUE(side);
    app.side = std::move(*side);
    auto ledger = wireguard::TrafficLedger::Open(*app.side, [this] { return now; });
    EXPECT_TRUE(ledger);
    app.traffic = std::move(*ledger);
  }

  // One statistics pass at `at` seconds after kT0 that found these counters.
  void Pass(int64_t at, int64_t rx1, int64_t tx1, int64_t rx2, int64_t tx2) {
    now = kT0 + at;
    Records(app.database).Clients[0].RxBytes = rx1;
    Records(app.database).Clients[0].TxBytes = tx1;
    Records(app.database).Clients[1].RxBytes = rx2;
    Records(app.database).Clients[1].TxBytes = tx2;
    auto hooks = server::TrafficPassHooks(app);
    hooks.readings(wireguard::ReadCounters(Records(app.database)));
    hooks.unlocked();
    hooks.pass_done(std::chrono::milliseconds(12), std::chrono::milliseconds(2));
  }

  int64_t Rows(const std::string& table) {
    int64_t count = -1;
    (void)app.side->Transaction([&](database::SideDb& db) -> Status {
      auto select = db.Prepare("SELECT count(*) FROM " + table);
      if (!select) return Fail(select.error());
      if (auto row = select->Step(); row && *row) count = select->Int(0);
      return {};
    });
    return count;
  }

  int64_t now = kT0;
};

TEST_F(TrafficHandlers, ClientTrafficAnswersTotalsAndEveryBucket) {
  Pass(0, 1000, 10, 0, 0);
  Pass(300, 1500, 20, 0, 0);
  auto res = Call(HandleClientTraffic, Get("/api/client/traffic?id=c1&range=24h"));
  EXPECT_TRUE(
      res.body.starts_with(R"({"client_id":"c1","total_rx":1500,"total_tx":20,"points":[[)"))
      << res.body;
  auto body = Parse(res);
  ASSERT_EQ(288u, body["points"].size());
  EXPECT_EQ(database::Json::parse("[" + std::to_string(kT0) + ",1000,10]"), body["points"][286]);
  EXPECT_EQ(database::Json::parse("[" + std::to_string(kT0 + 300) + ",500,10]"),
            body["points"][287]);
  EXPECT_EQ(database::Json::parse("[" + std::to_string(kT0 - 300) + ",0,0]"), body["points"][285]);

  EXPECT_EQ(720u,
            Parse(Call(HandleClientTraffic, Get("/api/client/traffic?id=c1&range=30d")))["points"]
                .size());
  EXPECT_EQ(
      365u,
      Parse(Call(HandleClientTraffic, Get("/api/client/traffic?id=c2&range=1y")))["points"].size());
}

TEST_F(TrafficHandlers, ClientTrafficRefusesBadRangesAndUnknownClients) {
  for (const char* target : {"/api/client/traffic?id=c1", "/api/client/traffic?id=c1&range=7d",
                             "/api/client/traffic?id=c1&range=24H"}) {
    ExpectError(Call(HandleClientTraffic, Get(target)), 400, "Invalid range: use 24h, 30d or 1y",
                target);
  }
  for (const char* target :
       {"/api/client/traffic?range=24h", "/api/client/traffic?id=c9&range=1y"}) {
    ExpectError(Call(HandleClientTraffic, Get(target)), 404, "Client not found", target);
  }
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
  EXPECT_EQ(R"([{"client_id":"c1","total_rx":150,"total_tx":2,"last_24h_rx":150,"last_24h_tx":2},)"
            R"({"client_id":"c2","total_rx":7,"total_tx":3,"last_24h_rx":7,"last_24h_tx":3}])"
            "\n",
            res.body);
  EXPECT_EQ("application/json", res.get_header_value("Content-Type"));

  Records(app.database).Clients.SetNull();
  EXPECT_EQ("[]\n", Call(HandleTrafficTotals, Get("/api/traffic/totals")).body);
}

TEST_F(TrafficHandlers, DeletingAClientOrItsServerRemovesItsRows) {
  Pass(0, 100, 1, 200, 2);
  Pass(86400, 300, 3, 400, 4);  // closes the first buckets into rows
  ASSERT_EQ(2, Rows("traffic_totals"));
  ASSERT_EQ(2, Rows("traffic_1d"));

  ASSERT_EQ(200, Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c1"}})).status);
  EXPECT_EQ(1, Rows("traffic_totals"));
  for (const char* table : {"traffic_5m", "traffic_1h", "traffic_1d"}) EXPECT_EQ(1, Rows(table));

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
  EXPECT_EQ((wireguard::TrafficCounters{4000, 70}), app.traffic->Summaries({"c1"})[0].total);
  EXPECT_EQ(before, Records(app.database));
  EXPECT_FALSE(Saved().has_value());
  // After the restart wg counts from zero.
  Pass(5, 300, 5, 0, 0);
  EXPECT_EQ((wireguard::TrafficCounters{4300, 75}), app.traffic->Summaries({"c1"})[0].total);
}

TEST_F(TrafficHandlers, MetricsShowEveryFigureWithEscapedLabels) {
  Records(app.database).Servers[0].Name = "office \"main\"\\";
  Records(app.database).Clients[0].Name = "phone\nof Ann";
  Records(app.database).Clients[0].LastHandshake = platform::Time::FromUnix(kT0 - 100);
  Records(app.database).Clients[1].Enabled = false;
  Pass(0, 1000, 10, 0, 0);
  Pass(5, 1200, 40, 0, 0);
  app.metrics.CountReply(200);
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
    EXPECT_NE(std::string::npos, res.body.find("\n" + line + "\n")) << line << "\n" << res.body;
  }
  EXPECT_NE(std::string::npos,
            res.body.find("\ntunlark_client_last_handshake_age_seconds" + c1 + " "));
  EXPECT_EQ(std::string::npos, res.body.find("tunlark_client_last_handshake_age_seconds" + c2))
      << "no handshake, no age";

  // Without tunlark.db the lifetime counters are left out, the rest stays.
  app.traffic.reset();
  res = Call(HandleMetrics, Get("/metrics"));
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
  EXPECT_EQ(4u, app.metrics.Read().replies[3]);
  // A refusal before the body is read counts as well.
  auto req = Get("/metrics");
  httplib::Response res;
  EXPECT_FALSE(router.Admit(req, res));
  EXPECT_EQ(5u, app.metrics.Read().replies[3]);
}

TEST_F(TrafficHandlers, ChartScriptIsDebiansChartJs) {
  auto res = Call(HandleChartScript, Get("/assets/chart.min.js"));
  EXPECT_EQ(200, res.status);
  EXPECT_EQ("text/javascript; charset=utf-8", res.get_header_value("Content-Type"));
  EXPECT_TRUE(res.body.starts_with("/*!\n * Chart.js v3.")) << res.body.substr(0, 40);
}

}  // namespace
}  // namespace tunlark::testing
