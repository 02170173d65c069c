#include "database/save_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_runner.h"
#include "handler_fixture.h"

namespace tunlark::database {
namespace {

using namespace std::chrono_literals;
using Clock = SaveFailureLog::Clock;

TEST(SaveFailureLog, OneLineAMinuteWhileFailingWithTheCountInARow) {
  testing::LogCapture log;
  Clock::time_point now{};
  SaveFailureLog failures([&] { return now; });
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
    now = Clock::time_point{} + step.at;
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
  SaveFailureLog failures;
  for (int i = 0; i < 3; ++i) failures.Note({});
  EXPECT_TRUE(log.Lines().empty());
}

// Every action that changes the database answers 500 when db.json cannot be
// written, keeps its change in memory, and the next good save writes it.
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
    // A successful save first: any run of failures before this test ends.
    SaveFailures().Note({});
  }
  // A folder in the way makes the rename over db.json fail.
  void Block() { std::filesystem::create_directories(host.paths.DatabaseFile() / "x"); }
  void Unblock() { std::filesystem::remove_all(host.paths.DatabaseFile()); }
};

TEST_F(FailedSave, EveryActionAnswers500AndKeepsItsChange) {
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
       {{"client_id", "c1"}, {"port", "9000"}, {"protocol", "udp"}}},
      {server::HandleUpdatePortForward,
       "/api/client/portforward/update",
       {{"client_id", "c1"}, {"port", "9000"}, {"protocol", "udp"}, {"description", "d"}}},
      {server::HandleRemovePortForward,
       "/api/client/portforward/remove",
       {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "tcp"}}},
      {server::HandleDeleteClient, "/api/client/delete", {{"id", "c1"}}},
      {server::HandleCreateServer,
       "/api/server/create",
       {{"name", "home"}, {"address", "10.10.0.1"}, {"port", "51822"}}},
      {server::HandleUpdateServer, "/api/server/update", {{"id", "s2"}, {"name", "lab"}}},
      {server::HandleToggleServer, "/api/server/toggle", {{"id", "s2"}}},
      {server::HandleDeleteServer, "/api/server/delete", {{"id", "s2"}}},
  };
  Block();
  const std::string reason = "rename " + host.paths.DatabaseFile().string() + ": is a directory";
  for (const auto& c : cases) {
    database::Database before = testing::Records(app.database);
    ExpectError(Call(c.handler, Post(c.path, c.fields)), 500, "Failed to save database: " + reason,
                c.path);
    EXPECT_NE(before, testing::Records(app.database)) << c.path << ": the change stays in memory";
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
  Json updated = Parse(Call(server::HandleUpdateClient,
                            Post("/api/client/update", {{"id", "c2"}, {"comment", "back"}})));
  EXPECT_EQ("back", updated["comment"]);
  EXPECT_EQ(testing::Records(app.database), Saved())
      << "the next save writes every change kept in memory";
  EXPECT_EQ("✅ База сохранена после 11 неудачных попыток", log.Lines().back());
}

}  // namespace
}  // namespace tunlark::database
