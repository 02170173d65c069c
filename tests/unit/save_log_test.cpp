#include "database/save_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>

#include "database/client_policy.h"
#include "fake_runner.h"
#include "handler_fixture.h"
#include "platform/files.h"
#include "server/policy.h"
#include "wireguard/portforward.h"
#include "wireguard/server.h"

namespace tunlark::database {
namespace {

using namespace std::chrono_literals;
using Clock = SaveFailureLog::Clock;

TEST(SaveFailureLog, OneLineAMinuteWhileFailingWithTheCountInARow) {
  testing::LogCapture log;
  testing::FakeClock clock;
  SaveFailureLog failures(clock);
  const Clock::time_point start = clock.Steady();
  const Status full = Fail("write /opt/tunlark/db.json: no space left on device");
  static const struct {
    std::chrono::seconds at;
    bool ok;
    const char* line;  // what the log gains, or nothing
  } steps[] = {
      {0s, false,
       "❌ Ошибка сохранения базы: write /opt/tunlark/db.json: no space left on device "
       "(неудачных попыток подряд: 1)"},
      {5s, false, nullptr},
      {59s, false, nullptr},
      {60s, false,
       "❌ Ошибка сохранения базы: write /opt/tunlark/db.json: no space left on device "
       "(неудачных попыток подряд: 4)"},
      {119s, false, nullptr},
      {125s, true, "✅ База сохранена после 5 неудачных попыток"},
      {126s, true, nullptr},
      // A new run of failures is reported at once.
      {130s, false,
       "❌ Ошибка сохранения базы: write /opt/tunlark/db.json: no space left on device "
       "(неудачных попыток подряд: 1)"},
  };
  size_t seen = 0;
  for (const auto& step : steps) {
    clock.Advance(start + step.at - clock.Steady());
    failures.Note(step.ok ? Status{} : full);
    auto lines = log.Lines();
    if (step.line == nullptr) {
      EXPECT_EQ(seen, lines.size()) << "at " << step.at.count() << "s";
    } else {
      ASSERT_EQ(seen + 1, lines.size()) << "at " << step.at.count() << "s";
      EXPECT_EQ(step.line, lines.back()) << "at " << step.at.count() << "s";
    }
    seen = lines.size();
  }
}

TEST(SaveFailureLog, SuccessesAloneLogNothing) {
  testing::LogCapture log;
  testing::FakeClock clock;
  SaveFailureLog failures(clock);
  for (int i = 0; i < 3; ++i) failures.Note({});
  EXPECT_TRUE(log.Lines().empty());
}

// What the fake host holds after the commands run so far: the interfaces that
// are up, the live peers set by wg, and the filter rules (table, chain and
// match, once per copy). Rules are deleted one copy at a time, as iptables
// does; a command that finds nothing to delete changes nothing.
struct HostModel {
  std::set<std::string> up;
  std::set<std::string> peers;  // "IF KEY"
  std::multiset<std::string> rules;
  std::map<std::string, std::string> files;  // the WireGuard folder
  bool operator==(const HostModel&) const = default;
  friend void PrintTo(const HostModel& model, std::ostream* out) {
    for (const auto& name : model.up) *out << "\n  up " << name;
    for (const auto& peer : model.peers) *out << "\n  peer " << peer;
    for (const auto& rule : model.rules) *out << "\n  rule " << rule;
    for (const auto& [name, text] : model.files) *out << "\n  file " << name << " " << text.size();
  }

  void Run(const std::vector<std::string>& argv) {
    if (argv.size() == 3 && argv[0] == "wg-quick") {
      if (argv[1] == "up") up.insert(argv[2]);
      if (argv[1] == "down") up.erase(argv[2]);
    } else if (argv.size() >= 6 && argv[0] == "wg" && argv[1] == "set") {
      const std::string peer = argv[2] + " " + argv[4];
      if (argv[5] == "remove") {
        peers.erase(peer);
      } else {
        peers.insert(peer);
      }
    } else if (!argv.empty() && argv[0] == "iptables") {
      RunIPTables(argv);
    }
  }

  void RunIPTables(const std::vector<std::string>& argv) {
    std::string table = "filter";
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == "-t" && i + 1 < argv.size()) {
        table = argv[++i];
        continue;
      }
      if ((argv[i] == "-F" || argv[i] == "-E") && i + 1 < argv.size()) {
        // Flushing a chain drops its rules; renaming one moves them and the
        // jumps to it.
        const bool rename = argv[i] == "-E" && i + 2 < argv.size();
        const std::string prefix = table + " " + argv[i + 1] + " ";
        const std::string jump = " -j " + argv[i + 1];
        std::multiset<std::string> kept;
        for (std::string rule : rules) {
          if (rename && rule.ends_with(jump)) {
            rule.replace(rule.size() - argv[i + 1].size(), argv[i + 1].size(), argv[i + 2]);
          }
          if (!rule.starts_with(prefix)) {
            kept.insert(rule);
          } else if (rename) {
            kept.insert(table + " " + argv[i + 2] + " " + rule.substr(prefix.size()));
          }
        }
        rules = std::move(kept);
        return;
      }
      if (argv[i] != "-A" && argv[i] != "-I" && argv[i] != "-D") continue;
      if (i + 1 >= argv.size()) return;
      std::string rule = table + " " + argv[i + 1];
      size_t rest = i + 2;
      if (argv[i] == "-I" && rest < argv.size() &&
          argv[rest].find_first_not_of("0123456789") == std::string::npos) {
        ++rest;  // the position
      }
      for (; rest < argv.size(); ++rest) rule += " " + argv[rest];
      if (argv[i] == "-D") {
        if (auto it = rules.find(rule); it != rules.end()) rules.erase(it);
      } else {
        rules.insert(rule);
      }
      return;
    }
  }
};

// Every action that changes the database answers 500 when db.json cannot be
// written and is taken back: memory and host are as they were before it, so
// a retry is safe. The next good save writes what was kept meanwhile.
class FailedSave : public testing::HandlerTest {
 protected:
  FailedSave() {
    runner.On({"wg", "genkey"}, {"PRIV\n", std::nullopt});
    runner.On({"wg", "pubkey"}, {"PUB\n", std::nullopt});
    AddClient("c1", "phone").PortForwards = {PortForward{8080, "tcp", ""}};
    AddClient("c2", "laptop");
    auto& servers = testing::Records(app.database).Servers;
    servers.push_back(servers[0]);
    servers[1].ID = "s2";
    servers[1].Interface = "wg1";
    servers[1].Address = "10.9.0.1/24";
    servers[1].ListenPort = 51821;
    // The host as the start-up reconciliation leaves it.
    start.up = {"wg0", "wg1"};
    const auto& records = testing::Records(app.database);
    for (const auto& server : records.Servers) {
      EXPECT_TRUE(wireguard::UpdateServerConfig(host, server, records).has_value());
    }
    for (const auto& client : records.Clients) {
      start.peers.insert("wg0 " + client.PublicKey);
      wireguard::ApplyAllPortForwards(host, client);
    }
    // A successful save first: any run of failures before this test ends.
    SaveFailures().Note({});
  }
  // And one last, so that this test's run does not reach the next test.
  ~FailedSave() override { SaveFailures().Note({}); }
  // A folder in the way makes the rename over db.json fail.
  void Block() { std::filesystem::create_directories(host.paths.DatabaseFile() / "x"); }
  void Unblock() { std::filesystem::remove_all(host.paths.DatabaseFile()); }

  HostModel Now() {
    HostModel model = start;
    for (const auto& argv : runner.Commands()) model.Run(argv);
    for (const auto& entry : std::filesystem::directory_iterator(host.paths.wireguard_dir)) {
      model.files[entry.path().filename()] = platform::ReadFile(entry.path()).value_or("?");
    }
    return model;
  }

  HostModel start;
};

TEST_F(FailedSave, EveryActionAnswers500AndIsTakenBack) {
  static const struct {
    HandlerFn handler;
    const char* path;
    httplib::Params fields;
  } cases[] = {
      {server::HandleCreateClient, "/api/client/create", {{"server_id", "s1"}, {"name", "tab"}}},
      {server::HandleToggleClient, "/api/client/toggle", {{"id", "c2"}}},
      {server::HandleUpdateClient, "/api/client/update", {{"id", "c2"}, {"name", "pc"}}},
      {server::HandleAddPortForward,
       "/api/client/portforward/add",
       {{"client_id", "c1"}, {"port", "9000"}, {"protocol", "both"}}},
      {server::HandleUpdatePortForward,
       "/api/client/portforward/update",
       {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "tcp"}, {"description", "d"}}},
      {server::HandleRemovePortForward,
       "/api/client/portforward/remove",
       {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "tcp"}}},
      {server::HandleDeleteClient, "/api/client/delete", {{"id", "c1"}}},
      {server::HandleCreateServer,
       "/api/server/create",
       {{"name", "home"}, {"address", "10.10.0.1"}, {"port", "51822"}}},
      {server::HandleUpdateServer,
       "/api/server/update",
       {{"id", "s2"}, {"name", "lab"}, {"port", "51830"}, {"dns", "9.9.9.9"}}},
      {server::HandleToggleServer, "/api/server/toggle", {{"id", "s2"}}},
      {server::HandleToggleServer, "/api/server/toggle", {{"id", "s1"}}},
      {server::HandleDeleteServer, "/api/server/delete", {{"id", "s1"}}},
  };
  Block();
  const std::string reason = "rename " + host.paths.DatabaseFile().string() + ": is a directory";
  for (const auto& c : cases) {
    const database::Database before = testing::Records(app.database);
    const HostModel host_before = Now();
    // Twice: a retry on a disk that is still full leaves nothing either.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ExpectError(Call(c.handler, Post(c.path, c.fields)), 500,
                  "Failed to save database: " + reason, c.path);
      EXPECT_EQ(before, testing::Records(app.database)) << c.path << ": memory as before";
      EXPECT_EQ(host_before, Now()) << c.path << ": host as before";
    }
  }
  // One line for the whole run of failures.
  auto lines = log.Lines();
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
              return line.starts_with("❌ Ошибка сохранения базы: ");
            }));
  EXPECT_EQ(1,
            std::count(lines.begin(), lines.end(),
                       "❌ Ошибка сохранения базы: " + reason + " (неудачных попыток подряд: 1)"));

  Unblock();
  const size_t clients = testing::Records(app.database).Clients.size();
  Json created = Parse(Call(server::HandleCreateClient,
                            Post("/api/client/create", {{"server_id", "s1"}, {"name", "tab"}})));
  EXPECT_EQ("10.8.0.4", created["address"]) << "the address counter was put back too";
  EXPECT_EQ(clients + 1, testing::Records(app.database).Clients.size());
  EXPECT_EQ(testing::Records(app.database), Saved()) << "the next save writes what memory holds";
  EXPECT_EQ("✅ База сохранена после 24 неудачных попыток", log.Lines().back());
}

// With an access chain on wg0, the chain and its jump are put back as well.
TEST_F(FailedSave, TheAccessChainFollowsTheRecordsBack) {
  app.side = std::move(*SideStore::Open(host.paths.SideStoreFile()));
  ASSERT_TRUE(SaveIsolation(*app.side, "s1", true));
  server::ApplyStoredPolicies(app);
  static const struct {
    HandlerFn handler;
    const char* path;
    httplib::Params fields;
  } cases[] = {
      {server::HandleCreateClient, "/api/client/create", {{"server_id", "s1"}, {"name", "tab"}}},
      {server::HandleToggleClient, "/api/client/toggle", {{"id", "c2"}}},
      {server::HandleAddPortForward,
       "/api/client/portforward/add",
       {{"client_id", "c1"}, {"port", "9000"}, {"protocol", "tcp"}}},
      {server::HandleDeleteClient, "/api/client/delete", {{"id", "c1"}}},
      {server::HandleToggleServer, "/api/server/toggle", {{"id", "s1"}}},
      {server::HandleDeleteServer, "/api/server/delete", {{"id", "s1"}}},
  };
  const HostModel chained = Now();
  ASSERT_NE(start.rules, chained.rules) << "the chain stands";
  Block();
  for (const auto& c : cases) {
    const database::Database before = testing::Records(app.database);
    EXPECT_EQ(500, Call(c.handler, Post(c.path, c.fields)).status) << c.path;
    EXPECT_EQ(before, testing::Records(app.database)) << c.path;
    EXPECT_EQ(chained, Now()) << c.path << ": host as before";
  }
}

}  // namespace
}  // namespace tunlark::database
