#include <gtest/gtest.h>

#include "database/limits.h"
#include "database/password.h"
#include "handler_fixture.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "records.h"

namespace tunlark::server {
namespace {

using testing::Records;

using database::Json;
namespace fs = std::filesystem;

std::string Base64(std::string_view bytes) { return platform::Base64(bytes); }
std::string Unbase64(const std::string& text) {
  return platform::Unbase64(text).value_or("<not base64>");
}

class BackupTest : public testing::HandlerTest {
 protected:
  BackupTest() {
    auto side = database::SideStore::Open(host.paths.SideStoreFile());
    EXPECT_TRUE(side.has_value());
    app.side = std::move(*side);
    app.config = {"8080", "0.0.0.0", "admin", "first-password"};
    EXPECT_TRUE(database::SaveConfig(host.paths, app.config));
    AddClient("c1", "phone").PortForwards.push_back({8000, "tcp", "web"});
    EXPECT_TRUE(database::SaveDatabase(host.paths, Records(app.database)));
    database::ClientLimits limits;
    limits.quota_bytes = 12345;
    EXPECT_TRUE(database::SaveLimits(*app.side, "c1", limits));
  }

  std::string TakeBackup() {
    auto res = Call(HandleBackup, Get("/api/backup"));
    EXPECT_EQ(200, res.status);
    return res.body;
  }

  httplib::Response Restore(const std::string& body) {
    auto req = Post("/api/restore", {});
    req.body = body;
    req.set_header("Content-Type", "application/json");
    return Call(HandleRestore, req);
  }

  static std::string WithFile(const std::string& backup, const char* name,
                              const std::string& bytes) {
    Json doc = Json::parse(backup);
    doc["files"][name] = Base64(bytes);
    return doc.dump();
  }

  std::string Read(const fs::path& file) { return platform::ReadFile(file).value_or("<none>"); }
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
  EXPECT_TRUE(Unbase64(doc["files"]["tunlark.db"]).starts_with("SQLite format 3"));
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "tunlark.db.backup-tmp"));
}

TEST_F(BackupTest, RestoreBringsBackEveryFileAndReconcilesTheHost) {
  std::string backup = TakeBackup();
  std::string config_then = Read(host.paths.ConfigFile());
  std::string database_then = Read(host.paths.DatabaseFile());

  // What happens after the backup, and is undone by the restore.
  Records(app.database).Clients.EraseIf([](const database::Client&) { return true; });
  ASSERT_TRUE(app.Save(database::DatabaseGuard(app.database)));
  ASSERT_TRUE(database::SaveLimits(*app.side, "c1", {}));
  app.SetLogin("admin", "second-password");
  std::string token = app.sessions.Create();
  runner.calls.clear();

  Json summary = Parse(Restore(backup));
  EXPECT_EQ(Json::parse(R"({"status":"ok","servers":1,"clients":1,"forwards":1})"), summary);
  EXPECT_EQ(config_then, Read(host.paths.ConfigFile()));
  EXPECT_EQ(database_then, Read(host.paths.DatabaseFile()));
  EXPECT_EQ(1u, Records(app.database).Clients.size());
  auto limits = database::LoadAllLimits(*app.side);
  ASSERT_TRUE(limits);
  EXPECT_EQ(12345, limits->at("c1").quota_bytes);
  EXPECT_EQ("first-password", app.Login().second);
  EXPECT_FALSE(app.sessions.Valid(token)) << "sessions end after a restore";
  // What was there before is kept.
  EXPECT_TRUE(fs::exists(host.paths.opt_dir / "config.json.before-restore"));
  EXPECT_TRUE(fs::exists(host.paths.opt_dir / "db.json.before-restore"));
  EXPECT_TRUE(fs::exists(host.paths.opt_dir / "tunlark.db.before-restore"));
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "tunlark.db.restore-tmp"));
  // The host is rebuilt as at a start: filter reset first, the interface back up.
  ASSERT_FALSE(runner.calls.empty());
  EXPECT_EQ((std::vector<std::string>{"iptables", "-P", "INPUT", "ACCEPT"}), runner.calls[0].argv);
  bool started = std::any_of(runner.calls.begin(), runner.calls.end(), [](const auto& call) {
    return call.argv == std::vector<std::string>{"wg-quick", "up", "wg0"};
  });
  EXPECT_TRUE(started);
}

TEST_F(BackupTest, RestoreHandsTheRestoredPasswordAndSecondFactorToTheLogin) {
  database::SecondFactor second{true, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", {}, ""};
  ASSERT_TRUE(database::WriteAccessSettings(host.paths, "restored-password", second));
  std::string backup = TakeBackup();
  ASSERT_TRUE(database::WriteAccessSettings(host.paths, "first-password", {}));
  app.access.Reset({"first-password", {}});
  std::string ticket = app.access.IssueTicket("1.2.3.4");

  Parse(Restore(backup));
  EXPECT_TRUE(app.access.PasswordMatches("restored-password"));
  EXPECT_FALSE(app.access.PasswordMatches("first-password"));
  EXPECT_TRUE(app.access.SecondFactorOn());
  EXPECT_FALSE(app.access.TicketValid(ticket, "1.2.3.4"));
}

TEST_F(BackupTest, ClientListAfterARestoreShowsTheRestoredClients) {
  std::string backup = TakeBackup();
  const std::string then = Call(HandleClients, Get("/api/clients")).body;
  Records(app.database).Clients.EraseIf([](const database::Client&) { return true; });
  ASSERT_TRUE(app.Save(database::DatabaseGuard(app.database)));
  // The empty list is what the panel keeps encoded until the next change.
  ASSERT_EQ("[]\n", Call(HandleClients, Get("/api/clients")).body);

  ASSERT_EQ(200, Restore(backup).status);
  EXPECT_EQ(then, Call(HandleClients, Get("/api/clients")).body);
  EXPECT_EQ(then, Call(HandleClients, Get("/api/clients?server_id=s1")).body);
}

TEST_F(BackupTest, InvalidRestoreChangesNothing) {
  std::string backup = TakeBackup();
  database::Database twin = Records(app.database);
  twin.Servers.push_back(twin.Servers[0]);
  twin.Servers[1].ID = "s2";
  twin.Servers[1].Interface = "wg1";
  twin.Servers[1].Address = "10.9.0.1/24";
  std::string twin_port = database::EncodeJson(database::ToJson(twin), true);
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
  };
  std::string config_before = Read(host.paths.ConfigFile());
  std::string database_before = Read(host.paths.DatabaseFile());
  std::string token = app.sessions.Create();
  runner.calls.clear();
  for (const auto& c : cases) {
    auto res = Restore(c.body);
    EXPECT_EQ(400, res.status) << c.message;
    EXPECT_TRUE(res.body.starts_with(c.message)) << res.body;
  }
  EXPECT_EQ(config_before, Read(host.paths.ConfigFile()));
  EXPECT_EQ(database_before, Read(host.paths.DatabaseFile()));
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "db.json.before-restore"));
  EXPECT_FALSE(fs::exists(host.paths.opt_dir / "tunlark.db.restore-tmp"));
  EXPECT_TRUE(app.sessions.Valid(token));
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace tunlark::server
