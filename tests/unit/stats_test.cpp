/*
 * Checks that a statistics pass copies what `wg show <interface> dump` prints into the client
 * records and saves the database. Tests script the dump text in a fake runner, call UpdateStats
 * with a guard on the shared database, then compare the records in memory with those loaded back
 * from disk. The later parts check the timing rule of the periodic loop and the HTTP handler,
 * which runs a pass before it answers. The handler works on the database inside its App, not on
 * the one the fixture fills.
 */
#include "wireguard/stats.h"

#include <gtest/gtest.h>

#include "database/json.h"
#include "database/save_log.h"
#include "database/store.h"
#include "fake_runner.h"
#include "platform/files.h"
#include "records.h"
#include "server/handlers.h"

namespace tunlark::wireguard {
namespace {

using testing::Records;

using database::Client;
using database::Database;
using database::Server;
using platform::Capture;
using platform::Time;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using Commands = std::vector<std::vector<std::string>>;

constexpr int64_t kHandshake = 1766300000;
// A dump starts with the interface's own line of four fields; peer lines have eight, so the two
// can be told apart by their length.
const char kInterfaceLine[] = "SERVERPRIV\tSERVERPUB\t51820\toff\n";

// Builds one peer line of eight tab-separated fields. The numbers are passed as text so that a
// test can also put in something that does not parse.
std::string PeerLine(const std::string& key, const std::string& endpoint,
                     const std::string& handshake, const std::string& rx, const std::string& tx) {
  return key + "\t(none)\t" + endpoint + "\t10.8.0.2/32\t" + handshake + "\t" + rx + "\t" + tx +
         "\t0\n";
}

// Servers s1 (wg0) and s2 (wg1), both enabled, with clients c1 (KEY1) of s1
// and c2 (KEY2) of s2.
class StatsTest : public ::testing::Test {
 protected:
  StatsTest() : host(FakeHost(runner, dir.path())) {
    db.Servers.push_back(testing::TestServer("s1", "wg0"));
    db.Servers.push_back(testing::TestServer("s2", "wg1"));
    db.Clients.push_back(MakeClient("c1", "s1", "KEY1"));
    db.Clients.push_back(MakeClient("c2", "s2", "KEY2"));
  }

  // A client of `server_id` whose peer the dumps name by `key`.
  static Client MakeClient(std::string id, std::string server_id, std::string key) {
    // Also used to build expected values: a client that no dump touched must compare equal to a
    // freshly made one.
    Client client = testing::TestClient(std::move(id), std::move(server_id));
    client.PublicKey = std::move(key);
    return client;
  }

  // Scripts the whole dump of one interface: the interface line, then `peers`, which has to bring
  // its own line feeds.
  void Dump(const std::string& iface, const std::string& peers) {
    runner.On({"wg", "show", iface, "dump"},
              FakeRunner::Answer{kInterfaceLine + peers, std::nullopt});
  }

  // Reads the file back from disk, so comparing it with `db` proves that the pass saved. If
  // nothing could be loaded, the test fails here and goes on with an empty database.
  Database Saved() {
    auto loaded = database::LoadDatabase(host.paths);
    EXPECT_FALSE(loaded.error.has_value()) << loaded.error->message;
    return loaded.value.value_or(Database{});
  }

  // Members are built in this order: `host` needs `runner` and `dir`, `shared` needs the paths in
  // `host`, and `db` refers to the records inside `shared`. Assigning to `db` therefore changes
  // what UpdateStats sees.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  database::SharedDatabase shared{host.paths};
  Database& db = testing::Records(shared);
};

TEST_F(StatsTest, PeerLineFillsCountersEndpointAndHandshake) {
  Dump("wg0", PeerLine("KEY1", "198.51.100.7:51820", std::to_string(kHandshake), "1024", "2048"));
  LogCapture log;
  // The guard is a temporary that is gone when the statement ends, so the checks below run after
  // the pass has let go of it.
  UpdateStats(host, database::DatabaseGuard(shared));

  EXPECT_EQ((Commands{{"wg", "show", "wg0", "dump"}, {"wg", "show", "wg1", "dump"}}),
            runner.Commands());
  EXPECT_EQ(Capture::kStdout, runner.calls[0].capture);
  const Client& c1 = db.Clients[0];
  EXPECT_EQ(1024, c1.RxBytes);
  EXPECT_EQ(2048, c1.TxBytes);
  EXPECT_EQ("198.51.100.7:51820", c1.Endpoint);
  EXPECT_EQ(Time::FromUnix(kHandshake), c1.LastHandshake);
  // wg1 has no scripted dump, and its client stays as it was made.
  EXPECT_EQ(MakeClient("c2", "s2", "KEY2"), db.Clients[1]);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(db, Saved());
}

// A handshake of 0 means that none has happened on the running interface, so the time already
// stored is kept. The counters are still replaced, and the endpoint is stored as the literal text
// "(none)".
TEST_F(StatsTest, HandshakeZeroKeepsThePreviousHandshake) {
  const Time earlier = Time::FromUnix(kHandshake - 600);
  db.Clients[0].LastHandshake = earlier;
  db.Clients[0].Endpoint = "198.51.100.7:51820";
  Dump("wg0", PeerLine("KEY1", "(none)", "0", "5", "6"));
  UpdateStats(host, database::DatabaseGuard(shared));

  EXPECT_EQ(5, db.Clients[0].RxBytes);
  EXPECT_EQ(6, db.Clients[0].TxBytes);
  EXPECT_EQ("(none)", db.Clients[0].Endpoint);
  EXPECT_EQ(earlier, db.Clients[0].LastHandshake);
}

// A line with too few fields is skipped whole, which leaves 99 and 99. In a complete line a bad
// number becomes 0 and the rest is still taken: "12k" gives 0, not 12. Signs are read for
// counters, "+3" as 3 and "-4" as -4, but a handshake of "-5" sets no time.
TEST_F(StatsTest, MalformedLinesAndFields) {
  // Before each pass the client holds 99 and 99, no endpoint, no handshake.
  static const struct {
    const char* name;
    std::string peers;
    int64_t rx, tx;
    std::string endpoint;
    bool handshake_set;
  } cases[] = {
      {"seven fields", "KEY1\t(none)\t1.2.3.4:1\t10.8.0.2/32\t100\t7\t8\n", 99, 99, "", false},
      {"blank lines around", "\n" + PeerLine("KEY1", "1.2.3.4:1", "100", "7", "8") + "\n\n", 7, 8,
       "1.2.3.4:1", true},
      {"unparsable numbers", PeerLine("KEY1", "1.2.3.4:1", "soon", "12k", "-"), 0, 0, "1.2.3.4:1",
       false},
      {"signed numbers", PeerLine("KEY1", "1.2.3.4:1", "-5", "+3", "-4"), 3, -4, "1.2.3.4:1",
       false},
      {"without final line feed", "KEY1\t(none)\t1.2.3.4:1\t10.8.0.2/32\t100\t7\t8\t0", 7, 8,
       "1.2.3.4:1", true},
  };
  for (const auto& c : cases) {
    // Start afresh for each case, or values from the case before could pass for the result of this
    // one.
    db.Clients[0] = MakeClient("c1", "s1", "KEY1");
    db.Clients[0].RxBytes = 99;
    db.Clients[0].TxBytes = 99;
    Dump("wg0", c.peers);
    UpdateStats(host, database::DatabaseGuard(shared));
    EXPECT_EQ(c.rx, db.Clients[0].RxBytes) << c.name;
    EXPECT_EQ(c.tx, db.Clients[0].TxBytes) << c.name;
    EXPECT_EQ(c.endpoint, db.Clients[0].Endpoint) << c.name;
    EXPECT_EQ(c.handshake_set, !db.Clients[0].LastHandshake.IsZero()) << c.name;
  }
}

TEST_F(StatsTest, PeerIsMatchedOnlyAmongItsServersClients) {
  // KEY2 belongs to a client of s2; seen on wg0 it matches nobody.
  Dump("wg0", PeerLine("KEY2", "1.2.3.4:1", "100", "7", "8"));
  // The same key on two clients of one server: the first one is updated.
  db.Clients.push_back(MakeClient("c3", "s2", "KEY2"));
  // c2 and c3 now share KEY2 on s2. The counters go to c2, the earlier in the list, and c3 stays
  // untouched.
  Dump("wg1", PeerLine("KEY2", "5.6.7.8:9", "100", "70", "80"));
  UpdateStats(host, database::DatabaseGuard(shared));

  EXPECT_EQ(MakeClient("c1", "s1", "KEY1"), db.Clients[0]);
  EXPECT_EQ(70, db.Clients[1].RxBytes);
  EXPECT_EQ("5.6.7.8:9", db.Clients[1].Endpoint);
  EXPECT_EQ(MakeClient("c3", "s2", "KEY2"), db.Clients[2]);
}

TEST_F(StatsTest, ManyPeersEachReachTheirOwnClient) {
  // 8 servers of 250 clients; every server reuses the same keys, and each
  // dump lists its peers in reverse order with counters that name them.
  db = Database{};
  for (int s = 0; s < 8; ++s) {
    db.Servers.push_back(testing::TestServer("s" + std::to_string(s), "wg" + std::to_string(s)));
    std::string peers;
    for (int k = 249; k >= 0; --k) {
      // The tag is unique per server and key: server 3 with key 17 gives 3017. A counter that
      // lands on the wrong client shows where it came from.
      std::string tag = std::to_string(s * 1000 + k);
      peers += PeerLine("KEY" + std::to_string(k), "10.0.0.1:" + tag, "100", tag, "1");
    }
    Dump("wg" + std::to_string(s), peers);
  }
  for (int k = 0; k < 250; ++k) {
    for (int s = 0; s < 8; ++s) {
      // The clients of the eight servers are interleaved and share one id, so neither position nor
      // id can stand in for matching by server and key.
      db.Clients.push_back(MakeClient("c", "s" + std::to_string(s), "KEY" + std::to_string(k)));
    }
  }
  UpdateStats(host, database::DatabaseGuard(shared));

  for (size_t i = 0; i < db.Clients.size(); ++i) {
    // Undoes the nesting of the loops above: index 139 is server 139 % 8 = 3 and key 139 / 8 = 17,
    // so 3017 is expected.
    const int s = static_cast<int>(i % 8), k = static_cast<int>(i / 8);
    ASSERT_EQ(s * 1000 + k, db.Clients[i].RxBytes) << i;
    ASSERT_EQ("10.0.0.1:" + std::to_string(s * 1000 + k), db.Clients[i].Endpoint) << i;
  }
}

TEST_F(StatsTest, DisabledServerIsNotQueriedAndItsClientsKeepTheirValues) {
  db.Servers[0].Enabled = false;
  db.Clients[0].RxBytes = 42;
  // The dump is scripted although it must not be asked for: if the server were queried after all,
  // 42 would turn into 7.
  Dump("wg0", PeerLine("KEY1", "1.2.3.4:1", "100", "7", "8"));
  UpdateStats(host, database::DatabaseGuard(shared));

  EXPECT_EQ((Commands{{"wg", "show", "wg1", "dump"}}), runner.Commands());
  EXPECT_EQ(42, db.Clients[0].RxBytes);
}

TEST_F(StatsTest, EveryPassSavesEvenWhenNothingChanged) {
  // One dump fails and the other holds no peers, so no record changes and the save cannot depend
  // on a change.
  runner.Fails({"wg", "show", "wg0", "dump"});
  Dump("wg1", "");  // the interface line only

  UpdateStats(host, database::DatabaseGuard(shared));
  EXPECT_EQ(db, Saved());
  // With the file gone, the second comparison can succeed only if the second pass wrote it anew.
  ASSERT_TRUE(platform::RemoveFile(host.paths.DatabaseFile()));
  UpdateStats(host, database::DatabaseGuard(shared));
  EXPECT_EQ(db, Saved());
  EXPECT_EQ(MakeClient("c1", "s1", "KEY1"), db.Clients[0]);
  EXPECT_EQ(MakeClient("c2", "s2", "KEY2"), db.Clients[1]);
}

TEST_F(StatsTest, FailedSaveIsLoggedUnderTheLimitAndMadeGoodByTheNextPass) {
  testing::LogCapture log;
  database::SaveFailures().Note({});  // no run of failures from before
  Dump("wg0", "KEY1\t(none)\t(none)\t10.0.0.2/32\t0\t7\t8\t0\n");
  // A folder that is not empty takes the place of the database file, so the final rename of the
  // save fails.
  std::filesystem::create_directories(host.paths.DatabaseFile() / "x");
  UpdateStats(host, database::DatabaseGuard(shared));
  UpdateStats(host, database::DatabaseGuard(shared));
  auto lines = log.Lines();
  // Two passes failed but one line was logged, the one for the first failure.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("❌ Ошибка сохранения базы: rename " + host.paths.DatabaseFile().string() +
                ": is a directory (неудачных попыток подряд: 1)",
            lines[0]);
  std::filesystem::remove_all(host.paths.DatabaseFile());
  UpdateStats(host, database::DatabaseGuard(shared));
  EXPECT_EQ(db, Saved());
  // The 7 was read while saving still failed: a failed save does not undo the records in memory,
  // and the next good save writes them.
  EXPECT_EQ(7, Saved().Clients[0].RxBytes);
}

// Every row fits one rule: the next pass is due at the later of `due` plus five seconds and `now`.
// A pass due at 5 s that ends at 17.3 s runs again at once; the ticks at 10 s and 15 s are not
// made up one by one, and the beat goes on from 17.3 s to 22.3 s.
TEST(StatsLoop, NextPassKeepsTheBeatAndDropsMissedTicks) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The clock's epoch serves as a fixed start, so the test does no waiting and reads no clock.
  const std::chrono::steady_clock::time_point start{};
  static const struct {
    const char* name;
    milliseconds due, now, next;
  } cases[] = {
      {"quick pass", seconds(5), milliseconds(5100), seconds(10)},
      {"pass ends on the next tick", seconds(5), seconds(10), seconds(10)},
      {"pass overran two ticks: at once", seconds(5), milliseconds(17300), milliseconds(17300)},
      {"after the catch-up pass: a period later", milliseconds(17300), milliseconds(17400),
       milliseconds(22300)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start + c.next, NextStatsPass(start + c.due, start + c.now)) << c.name;
  }
  EXPECT_EQ(seconds(5), kStatsPeriod);
}

// Adds an App built on the same host, so its database has the same file paths as `shared` but
// separate records. Tests must set up Records(app.database); changes to `db` alone do not reach
// the handler.
class StatsEndpointTest : public StatsTest {
 protected:
  StatsEndpointTest() : app(host) {}

  std::string Get() {
    server::Request req;
    server::Response res;
    server::HandleStats(app, req, res);
    EXPECT_EQ(200, res.status);
    // The handler must release the lock on its way out, or the next request would wait for it.
    EXPECT_FALSE(testing::LockHeld(app.database)) << "lock left held";
    return res.body;
  }

  server::App app;
};

TEST_F(StatsEndpointTest, AnswersTheStoredListAfterAFreshPass) {
  // A null list and an empty list are different states, and the answer keeps them apart as null
  // and [].
  Records(app.database).Clients.SetNull();
  EXPECT_EQ("null\n", Get());
  Records(app.database).Clients.SetPresent();
  EXPECT_EQ("[]\n", Get());

  Records(app.database) = db;
  Dump("wg0", PeerLine("KEY1", "198.51.100.7:51820", "0", "1024", "2048"));
  const std::string body = Get();
  auto clients = database::Json::parse(body);
  ASSERT_EQ(2u, clients.size());
  EXPECT_EQ(1024, clients[0]["rx_bytes"]);
  EXPECT_EQ(2048, clients[0]["tx_bytes"]);
  EXPECT_EQ("198.51.100.7:51820", clients[0]["endpoint"]);
  // The dump gave handshake 0 and none was stored, so the zero time is written out as the first
  // day of year 1.
  EXPECT_EQ("0001-01-01T00:00:00Z", clients[0]["last_handshake"]);
  // Byte for byte the encoder's output plus one line feed, which parsing the body as JSON would
  // not show.
  EXPECT_EQ(database::EncodeJson(database::ToJson(Records(app.database).Clients), false) + "\n",
            body);
  EXPECT_EQ(Records(app.database), Saved());
}

}  // namespace
}  // namespace tunlark::wireguard
