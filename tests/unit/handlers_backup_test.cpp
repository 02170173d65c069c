/*
 * Drives the backup and restore handlers against a fake host. A backup is a JSON document with
 * base64 copies of config.json, db.json and tunlark.db, and a restore takes such a document back.
 * The fixture prepares one server, one client with a port forward, and a quota in the side store.
 * Tests then take a backup, change the state or edit the document, restore it, and compare files,
 * records, login state and recorded commands. A restore that is refused or fails midway must leave
 * what was there before.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "database/client_limits.h"
#include "database/password.h"
#include "handler_fixture.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "records.h"
#include "wireguard/server.h"

namespace tunlark::server {
namespace {

using testing::FakeRunner;
using testing::Records;

using database::Json;
namespace fs = std::filesystem;

std::string Base64(std::string_view bytes) { return platform::Base64(bytes); }
std::string Unbase64(const std::string& text) {
  // Text that cannot be decoded turns into a marker, so a comparison fails with a readable value.
  return platform::Unbase64(text).value_or("<not base64>");
}

class BackupTest : public testing::HandlerTest {
 protected:
  BackupTest() {
    auto side = database::SideStore::Open(host.paths.SideStoreFile());
    EXPECT_TRUE(side.has_value());
    app.side = std::move(*side);
    // 8080 is the panel's own port; a case in InvalidRestoreChangesNothing relies on it when it
    // forwards the same port to a client.
    app.config = {"8080", "0.0.0.0", "admin", "first-password"};
    EXPECT_TRUE(database::SaveConfig(host.paths, app.config));
    auto& server = Records(app.database).Servers[0];
    // Keys need their real form here, because a restore refuses a server key that is not base64 of
    // 32 bytes.
    server.PrivateKey = Key('s');
    server.PublicKey = Key('S');
    // The rules the panel writes for a server on this host (NAT out of eth0).
    wireguard::SetInterfaceRules(server, "eth0");
    // The reference points at the stored record, so the lines below change the database itself and
    // must come before SaveDatabase.
    auto& client = AddClient("c1", "phone");
    client.PrivateKey = Key('c');
    client.PublicKey = Key('C');
    client.PortForwards.push_back({8000, "tcp", "web"});
    EXPECT_TRUE(database::SaveDatabase(host.paths, Records(app.database)));
    database::ClientLimits limits;
    // The quota lives in the side store and not in db.json, so finding 12345 again after a restore
    // shows that tunlark.db came back too.
    limits.quota_bytes = 12345;
    EXPECT_TRUE(database::SaveLimits(*app.side, "c1", limits));
  }

  // A WireGuard key: base64 of 32 bytes.
  static std::string Key(char fill) { return Base64(std::string(32, fill)); }

  std::string TakeBackup() {
    auto res = Call(HandleBackup, Get("/api/backup"));
    EXPECT_EQ(200, res.status);
    return res.body;
  }

  httplib::Response Restore(const std::string& body) {
    auto req = Post("/api/restore", {});
    // The body is taken as raw text, so a test can also send a document that is cut short or is no
    // JSON at all.
    req.body = body;
    req.set_header("Content-Type", "application/json");
    return Call(HandleRestore, req);
  }

  static std::string WithFile(const std::string& backup, const char* name,
                              const std::string& bytes) {
    Json doc = Json::parse(backup);
    // The bytes are encoded but not checked, so a test can plant malformed content in one file and
    // leave the other two as they were.
    doc["files"][name] = Base64(bytes);
    return doc.dump();
  }

  std::string Read(const fs::path& file) { return platform::ReadFile(file).value_or("<none>"); }

  // The backup with its db.json changed by `edit`.
  static std::string Edited(const std::string& backup, const std::function<void(Json&)>& edit) {
    // Three layers are undone here: the backup document, the base64 of db.json, and the JSON
    // inside it. WithFile puts them back around the edited text.
    Json db = Json::parse(Unbase64(Json::parse(backup)["files"]["db.json"]));
    edit(db);
    return WithFile(backup, "db.json", db.dump());
  }

  static std::string WithConfig(const std::string& backup, const std::string& config) {
    return WithFile(backup, "config.json", config);
  }

  // The backup with `sql` run on its copy of tunlark.db.
  std::string WithStore(const std::string& backup, const std::string& sql) {
    fs::path file = dir.path() / "crafted.db";
    {
      // The temporary stream closes at the end of this statement, so the whole store is in the
      // file before SQLite opens it.
      std::ofstream(file, std::ios::binary) << Unbase64(Json::parse(backup)["files"]["tunlark.db"]);
      sqlite3* db = nullptr;
      EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
      // In write-ahead mode a change may still sit in a separate file beside the store. Rollback
      // mode brings it into the main file, the one that is read back below.
      EXPECT_EQ(SQLITE_OK,
                sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr));
      // The connection has to be closed before the file is read and removed.
      sqlite3_close(db);
    }
    std::string bytes = Read(file);
    fs::remove(file);
    return WithFile(backup, "tunlark.db", bytes);
  }
};

TEST_F(BackupTest, BackupHoldsTheThreeFilesExactly) {
  auto res = Call(HandleBackup, Get("/api/backup"));
  ASSERT_EQ(200, res.status);
  EXPECT_TRUE(res.get_header_value("Content-Disposition")
                  .starts_with("attachment; filename=tunlark-backup-"));
  EXPECT_TRUE(res.get_header_value("Content-Disposition").ends_with(".json"));
  EXPECT_EQ("no-store", res.get_header_value("Cache-Control"));
  Json doc = Json::parse(res.body);
  EXPECT_EQ("tunlark-backup", doc["format"]);
  EXPECT_EQ(1, doc["version"]);
  EXPECT_TRUE(doc["created_at"].is_string());
  EXPECT_TRUE(doc["hostname"].is_string());
  EXPECT_EQ(Read(host.paths.ConfigFile()), Unbase64(doc["files"]["config.json"]));
  EXPECT_EQ(Read(host.paths.DatabaseFile()), Unbase64(doc["files"]["db.json"]));
  // The other two files are compared byte for byte, the store just by its SQLite header; the
  // restore tests check what it holds.
  EXPECT_TRUE(Unbase64(doc["files"]["tunlark.db"]).starts_with("SQLite format 3"));
  // Laid out as a JSON document of these keys prints, tab-indented.
  EXPECT_EQ(doc.dump(1, '\t', true) + "\n", res.body);
  // The store is copied through a temporary file, which must be gone once the reply is made.
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "tunlark.db.backup-tmp"));
}

TEST_F(BackupTest, RestoreBringsBackEveryFileAndReconcilesTheHost) {
  std::string backup = TakeBackup();
  // Both texts are kept as they are at the backup, so that the restored files can be compared byte
  // for byte.
  std::string config_then = Read(host.paths.ConfigFile());
  std::string database_then = Read(host.paths.DatabaseFile());

  // What happens after the backup, and is undone by the restore.
  Records(app.database).Clients.EraseIf([](const database::Client&) { return true; });
  // Saving brings db.json in line with the emptied client list, so the restore has to undo the
  // change on disk as well as in memory.
  ASSERT_TRUE(app.Save(database::DatabaseGuard(app.database)));
  ASSERT_TRUE(database::SaveLimits(*app.side, "c1", {}));
  app.SetUsername("someone-else");
  app.access.Reset({"second-password", {}});
  std::string token = app.sessions.Create(app.host.Clock().Wall());
  // Drops the commands recorded so far, so that positions 0 and 1 below are the first two commands
  // of the restore.
  runner.calls.clear();

  Json summary = Parse(Restore(backup));
  EXPECT_EQ(Json::parse(R"({"status":"ok","servers":1,"clients":1,"forwards":1})"), summary);
  EXPECT_EQ(config_then, Read(host.paths.ConfigFile()));
  EXPECT_EQ(database_then, Read(host.paths.DatabaseFile()));
  EXPECT_EQ(1u, Records(app.database).Clients.size());
  auto limits = database::LoadAllLimits(*app.side);
  ASSERT_TRUE(limits);
  EXPECT_EQ(12345, limits->at("c1").quota_bytes);
  EXPECT_EQ("admin", app.Username());
  EXPECT_TRUE(app.access.PasswordMatches("first-password"));
  EXPECT_FALSE(app.sessions.Valid(token, app.host.Clock().Wall()))
      << "sessions end after a restore";
  // What was there before is kept.
  EXPECT_TRUE(fs::exists(host.paths.opt_dir / "config.json.before-restore"));
  EXPECT_TRUE(fs::exists(host.paths.opt_dir / "db.json.before-restore"));
  EXPECT_TRUE(fs::exists(host.paths.opt_dir / "tunlark.db.before-restore"));
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "tunlark.db.restore-tmp"));
  // The host is rebuilt as at a start: filter reset first, the interface back up.
  // Before anything changes, only the default route is asked (for the NAT
  // rules the restored servers get).
  ASSERT_GE(runner.calls.size(), 2u);
  EXPECT_EQ("sh", runner.calls[0].argv[0]);
  EXPECT_EQ((std::vector<std::string>{"iptables", "-P", "INPUT", "ACCEPT"}), runner.calls[1].argv);
  // The start is looked for anywhere in the list, as the number of commands between the filter
  // reset and this one is not part of the rule.
  bool started = std::any_of(runner.calls.begin(), runner.calls.end(), [](const auto& call) {
    return call.argv == std::vector<std::string>{"wg-quick", "up", "wg0"};
  });
  EXPECT_TRUE(started);
}

TEST_F(BackupTest, RestoreHandsTheRestoredPasswordAndSecondFactorToTheLogin) {
  database::SecondFactor second{true, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", {}, ""};
  ASSERT_TRUE(database::WriteAccessSettings(host.paths, "restored-password", second));
  std::string backup = TakeBackup();
  // The old settings go back to disk here and into memory on the next line, so the restored
  // password can come from the backup alone.
  ASSERT_TRUE(database::WriteAccessSettings(host.paths, "first-password", {}));
  app.access.Reset({"first-password", {}});
  // A ticket is issued under the old password, to show below that it does not outlive the restore.
  std::string ticket = app.access.IssueTicket("1.2.3.4", app.host.Clock().Wall());

  Parse(Restore(backup));
  EXPECT_TRUE(app.access.PasswordMatches("restored-password"));
  EXPECT_FALSE(app.access.PasswordMatches("first-password"));
  EXPECT_TRUE(app.access.SecondFactorOn());
  EXPECT_FALSE(app.access.TicketValid(ticket, "1.2.3.4", app.host.Clock().Wall()));
}

TEST_F(BackupTest, ClientListAfterARestoreShowsTheRestoredClients) {
  std::string backup = TakeBackup();
  // Keeps the whole reply, so the comparison after the restore also covers the order and form of
  // the entries.
  const std::string then = Call(HandleClients, Get("/api/clients")).body;
  Records(app.database).Clients.EraseIf([](const database::Client&) { return true; });
  ASSERT_TRUE(app.Save(database::DatabaseGuard(app.database)));
  // The empty list is what the panel keeps encoded until the next change.
  ASSERT_EQ("[]\n", Call(HandleClients, Get("/api/clients")).body);

  ASSERT_EQ(200, Restore(backup).status);
  EXPECT_EQ(then, Call(HandleClients, Get("/api/clients")).body);
  // The list for one server must be fresh as well; with a single server it equals the full list.
  EXPECT_EQ(then, Call(HandleClients, Get("/api/clients?server_id=s1")).body);
}

TEST_F(BackupTest, ImportedClientWithoutPrivateKeyRestores) {
  // An empty private key is allowed for a client, unlike a malformed one such as "notbase64!!",
  // which InvalidRestoreChangesNothing expects to be refused.
  std::string backup = Edited(TakeBackup(), [](Json& db) { db["clients"][0]["private_key"] = ""; });
  ASSERT_EQ(200, Restore(backup).status);
  EXPECT_EQ("", Records(app.database).Clients[0].PrivateKey);
}

// Each case spoils one thing in a document and must be answered with 400 and the given message.
// The checks after the loop then show that no case left a trace in files, sessions or commands.
TEST_F(BackupTest, InvalidRestoreChangesNothing) {
  std::string backup = TakeBackup();
  // Builds two databases with a second server. The first differs in id, interface and network but
  // keeps port 51820, so the port is what clashes.
  database::Database twin = Records(app.database);
  twin.Servers.push_back(twin.Servers[0]);
  twin.Servers[1].ID = "s2";
  twin.Servers[1].Interface = "wg1";
  twin.Servers[1].Address = "10.9.0.1/24";
  std::string twin_port = database::EncodeJson(database::ToJson(twin), true);
  // Now the port differs and the network is the same again, so the second text clashes on the
  // network alone.
  twin.Servers[1].ListenPort = 51821;
  twin.Servers[1].Address = "10.8.0.1/24";
  std::string twin_network = database::EncodeJson(database::ToJson(twin), true);
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {backup.substr(0, backup.size() / 2), "Invalid backup: not a JSON document"},
      {"[1, 2]", "Invalid backup: not a JSON document"},
      {R"({"format": "other", "version": 1})", "Invalid backup: not a tunlark backup"},
      {R"({"format": "tunlark-backup", "version": 2, "files": {}})",
       "Invalid backup: unknown backup version"},
      {WithFile(backup, "db.json", R"({"servers": "many"})"), "Invalid backup: db.json: "},
      {WithFile(backup, "config.json", "{"), "Invalid backup: config.json: "},
      {WithFile(backup, "db.json", twin_port),
       "Invalid backup: db.json: two servers listen on port 51820"},
      {WithFile(backup, "db.json", twin_network),
       "Invalid backup: db.json: two servers share the network of 10.8.0.1/24"},
      {WithFile(backup, "tunlark.db", "SQLite format 3 but not really"),
       "Invalid backup: tunlark.db: "},
      // Values that would become a command, a file outside its folder, a
      // line of a configuration, or a forward of the host's own ports.
      {Edited(backup,
              [](Json& db) {
                // The key ends up on a line of the WireGuard configuration. If the line feed got
                // through, the rest would open a section of its own, with a PostUp command for
                // wg-quick to run.
                db["clients"][0]["public_key"] = Key('C') + "\n[Interface]\nPostUp = id";
              }),
       "Invalid backup: db.json: clients[0]: public_key: must be base64 of 32 bytes\n"},
      {Edited(backup, [](Json& db) { db["servers"][0]["interface"] = "../../x"; }),
       "Invalid backup: db.json: servers[0]: interface: must be wg and a number\n"},
      {Edited(backup, [](Json& db) { db["servers"][0]["dns"] = "1.1.1.1\nPostUp = id"; }),
       "Invalid backup: db.json: servers[0]: dns: holds a control character\n"},
      {Edited(backup, [](Json& db) { db["clients"][0]["port_forwards"][0]["port"] = 8080; }),
       "Invalid backup: db.json: clients[0].port_forwards[0]: port: порт 8080/tcp занят панелью "
       "управления\n"},
      {Edited(backup, [](Json& db) { db["clients"][0]["port_forwards"][0]["port"] = 70000; }),
       "Invalid backup: db.json: clients[0].port_forwards[0]: port: Invalid port\n"},
      {Edited(backup,
              [](Json& db) {
                // The forward made by the fixture is tcp while WireGuard listens on udp, so the
                // protocol has to change together with the port to meet wg0 on 51820.
                db["clients"][0]["port_forwards"][0]["port"] = 51820;
                db["clients"][0]["port_forwards"][0]["protocol"] = "udp";
              }),
       "Invalid backup: db.json: clients[0].port_forwards[0]: port: порт 51820/udp занят сервером "
       "WireGuard wg0\n"},
      {Edited(backup, [](Json& db) { db["clients"][0]["address"] = "0.0.0.0/0"; }),
       "Invalid backup: db.json: clients[0]: address: must be a dotted IPv4 address\n"},
      {Edited(backup, [](Json& db) { db["clients"][0]["address"] = "10.9.0.2"; }),
       "Invalid backup: db.json: clients[0]: address: outside the server's subnet 10.8.0.1/24\n"},
      {Edited(backup, [](Json& db) { db["clients"][0]["private_key"] = "notbase64!!"; }),
       "Invalid backup: db.json: clients[0]: private_key: must be base64 of 32 bytes\n"},
      {Edited(backup, [](Json& db) { db["servers"][0]["private_key"] = Base64("short"); }),
       "Invalid backup: db.json: servers[0]: private_key: must be base64 of 32 bytes\n"},
      {Edited(backup, [](Json& db) { db["clients"][0]["name"] = std::string("pho\0ne", 6); }),
       "Invalid backup: db.json: clients[0]: name: holds a control character\n"},
      {Edited(backup, [](Json& db) { db["clients"][0]["server_id"] = "nowhere"; }),
       "Invalid backup: db.json: clients[0]: server_id: names no server of the backup\n"},
      {Edited(backup, [](Json& db) { db["servers"][0]["address"] = "10.8.0.1/16"; }),
       "Invalid backup: db.json: servers[0]: address: подсеть должна быть /24\n"},
      {Edited(backup, [](Json& db) { db["servers"][0]["id"] = "s1\"><script>"; }),
       "Invalid backup: db.json: servers[0]: id: must be letters and digits\n"},
      {WithStore(backup,
                 "CREATE TRIGGER keep AFTER DELETE ON api_tokens BEGIN "
                 "INSERT INTO api_tokens SELECT old.id, old.name, old.hash, "
                 "old.created_at, NULL, NULL; END"),
       "Invalid backup: tunlark.db: trigger keep is not part of the panel's schema\n"},
      {WithStore(backup,
                 "CREATE TRIGGER slow AFTER UPDATE ON api_tokens BEGIN "
                 "SELECT count(*) FROM traffic_5m a, traffic_5m b; END"),
       "Invalid backup: tunlark.db: trigger slow is not part of the panel's schema\n"},
      {WithStore(backup, "INSERT INTO client_access_rules VALUES ('c1', 0, '0.0.0.0/0 -j ACCEPT')"),
       "Invalid backup: tunlark.db: client_access_rules: client c1: rule 0.0.0.0/0 -j ACCEPT is "
       "not one the panel writes\n"},
      {WithStore(backup, "INSERT INTO client_speed_limits VALUES ('c1', 0, NULL)"),
       "Invalid backup: tunlark.db: client_speed_limits: client c1: 0 kbit/s is out of range\n"},
      {WithStore(backup, "CREATE TABLE extra (x)"),
       "Invalid backup: tunlark.db: table extra is not part of the panel's schema\n"},
      {WithStore(backup, "CREATE VIEW everything AS SELECT * FROM api_tokens"),
       "Invalid backup: tunlark.db: view everything is not part of the panel's schema\n"},
      {WithConfig(
           backup,
           R"({"port": "8080", "address": "0.0.0.0", "username": "ad\nmin", "password": "x"})"),
       "Invalid backup: config.json: username: holds a control character\n"},
      {WithConfig(
           backup,
           R"({"port": "70000", "address": "0.0.0.0", "username": "admin", "password": "x"})"),
       "Invalid backup: config.json: port: Invalid port\n"},
  };
  std::string config_before = Read(host.paths.ConfigFile());
  std::string database_before = Read(host.paths.DatabaseFile());
  std::string token = app.sessions.Create(app.host.Clock().Wall());
  // Forgets the commands recorded while the backup was made, so the list must still be empty at
  // the end of the test.
  runner.calls.clear();
  for (const auto& c : cases) {
    auto res = Restore(c.body);
    EXPECT_EQ(400, res.status) << c.message;
    // The start is compared because some messages go on with a parser's or SQLite's own words. An
    // expected text that ends in a line feed pins the message to the end of its line.
    EXPECT_TRUE(res.body.starts_with(c.message)) << res.body;
  }
  EXPECT_EQ(config_before, Read(host.paths.ConfigFile()));
  EXPECT_EQ(database_before, Read(host.paths.DatabaseFile()));
  // A copy with this name is made when a restore replaces db.json, so its absence shows that no
  // case got that far.
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "db.json.before-restore"));
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "tunlark.db.restore-tmp"));
  EXPECT_TRUE(app.sessions.Valid(token, app.host.Clock().Wall()));
  // Even the question for the default route, which a valid restore asks first, must not have been
  // run.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(BackupTest, RestoredServersGetThePanelsOwnRulesNeverTheBackups) {
  std::string backup = Edited(TakeBackup(), [](Json& db) {
    // wg-quick runs these fields as commands. They do not make the backup invalid: the restore is
    // accepted and puts the panel's own rules in their place.
    db["servers"][0]["post_up"] = "touch /tmp/owned";
    db["servers"][0]["post_down"] = "rm -rf /";
  });
  // These rules were made for eth0, and the fixture answers the `sh -c` question for the default
  // route with eth0 too, so the restore must arrive at the same text.
  const std::string rules_then = Records(app.database).Servers[0].PostUp;
  ASSERT_EQ(200, Restore(backup).status);
  EXPECT_EQ(rules_then, Records(app.database).Servers[0].PostUp);
  // Reads the interface's configuration as written by the restore, since that is where wg-quick
  // would find the commands.
  std::string file = Read(host.paths.InterfaceConfig("wg0"));
  EXPECT_EQ(std::string::npos, file.find("owned")) << file;
  // The database file is checked as well, so the foreign commands cannot come back from there at a
  // later start.
  EXPECT_EQ(std::string::npos, Read(host.paths.DatabaseFile()).find("owned"));
  EXPECT_NE(std::string::npos, file.find("PostUp = " + rules_then)) << file;
}

TEST_F(BackupTest, RestoreThatFailsMidwayLeavesEverythingAsItWas) {
  std::string backup = TakeBackup();
  // What happens after the backup, and must survive the failed restore.
  AddClient("c2", "tablet");
  ASSERT_TRUE(app.Save(database::DatabaseGuard(app.database)));
  database::ClientLimits limits;
  // 777 belongs to c2, a client the backup does not know, so finding it later proves that the old
  // store is in use and not the restored one.
  limits.quota_bytes = 777;
  ASSERT_TRUE(database::SaveLimits(*app.side, "c2", limits));
  app.access.Reset({"second-password", {}});
  std::string config_before = Read(host.paths.ConfigFile());
  std::string database_before = Read(host.paths.DatabaseFile());
  std::string token = app.sessions.Create(app.host.Clock().Wall());
  runner.calls.clear();
  // The switch fails after config.json and db.json are in place: keeping
  // the old tunlark.db beside it cannot be done.
  fs::create_directories(host.paths.opt_dir / "tunlark.db.before-restore.link" / "x");

  auto res = Restore(backup);
  // 500 and not 400: the document is valid, and it is the host that cannot carry out the switch.
  EXPECT_EQ(500, res.status);
  EXPECT_TRUE(res.body.starts_with("Failed to restore: ")) << res.body;
  // Both files had already been replaced when the switch failed, so equal content here means that
  // they were put back.
  EXPECT_EQ(config_before, Read(host.paths.ConfigFile()));
  EXPECT_EQ(database_before, Read(host.paths.DatabaseFile()));
  EXPECT_EQ(2u, Records(app.database).Clients.size());
  auto kept = database::LoadAllLimits(*app.side);
  ASSERT_TRUE(kept) << "the old store is open again";
  EXPECT_EQ(777, kept->at("c2").quota_bytes);
  // The login and the sessions change with a restore that succeeds; after a failed one the current
  // password and the old token must still work.
  EXPECT_TRUE(app.access.PasswordMatches("second-password"));
  EXPECT_TRUE(app.sessions.Valid(token, app.host.Clock().Wall()));
  // `sh` asks for the default route and changes nothing. Any iptables or wg-quick call would mean
  // that the host was touched before the switch was complete.
  for (const auto& call : runner.calls) EXPECT_EQ("sh", call.argv[0]) << "the host is untouched";
  for (const char* left : {"restore.journal", "config.json.restore-new", "db.json.restore-new",
                           "tunlark.db.restore-new", "tunlark.db.restore-tmp"}) {
    EXPECT_FALSE(fs::exists(host.paths.opt_dir / left)) << left;
  }
}

TEST_F(BackupTest, RestoreSaysWhichServersCouldNotStart) {
  std::string backup = TakeBackup();
  // This rule covers just the start of wg0; the other commands keep succeeding.
  runner.On({"wg-quick", "up", "wg0"},
            FakeRunner::Answer{"Address already in use\n",
                               Error(ErrorCode::kExitStatus, "exit status 1")});
  // Parse also expects status 200: an interface that does not start is named in the summary but
  // does not undo the restore.
  Json summary = Parse(Restore(backup));
  EXPECT_EQ(Json::parse(R"({"status":"ok","servers":1,"clients":1,"forwards":1,
                            "servers_not_started":["wg0"]})"),
            summary);
}

TEST_F(BackupTest, LargeStoreMakesABackupThatRestores) {
  // Every client's history: a store many times the general body cap.
  ASSERT_TRUE(app.side->Transaction([](database::SideDb& db) {
    // The query counts i from 1 to 200000 and writes one row for each. The first column grows in
    // steps of 3600, and i % 400 spreads the rows over 400 values, 500 rows to each.
    return db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
        "INSERT INTO traffic_1h SELECT i * 3600, i % 400, i, i FROM n");
  }));
  std::string backup = TakeBackup();
  // 4u << 20 is 4194304 bytes, so the document is larger than 4 MiB and the restore below has to
  // accept a body of that size.
  EXPECT_GT(backup.size(), 4u << 20);
  ASSERT_EQ(200, Restore(backup).status);
  std::string bare = Call(HandleBackup, Get("/api/backup?history=0")).body;
  // Multiplying instead of dividing avoids rounding: the document without history must be less
  // than a tenth of the full one.
  EXPECT_LT(bare.size() * 10, backup.size()) << "the history can be left out";
  // The smaller document is restored over the store with the long history, and the quota read
  // afterwards comes from it.
  ASSERT_EQ(200, Restore(bare).status);
  auto limits = database::LoadAllLimits(*app.side);
  ASSERT_TRUE(limits);
  EXPECT_EQ(12345, limits->at("c1").quota_bytes) << "everything but the history is kept";
}

}  // namespace
}  // namespace tunlark::server
