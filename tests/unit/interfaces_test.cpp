/*
 * Checks how a WireGuard interface is started, stopped, removed and emptied of peers, by looking
 * at the command lines the fake runner records, the config file and the log. The start has a fixed
 * order: write the file, switch on forwarding, run wg-quick up, then add the iptables rules. The
 * first and third steps can fail the start, while trouble with forwarding or rules is only logged.
 * LogCapture is created just before the code under test so that it sees that code's lines alone.
 */
#include "wireguard/interfaces.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_runner.h"
#include "platform/files.h"
#include "records.h"

namespace tunlark::wireguard {
namespace {

using database::Client;
using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using testing::TestClient;
using testing::TestServer;
using Commands = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// Server wg0 at 10.8.0.1/24 with two enabled clients, on a host whose
// default interface is eth0 and on which IP forwarding switches on.
class InterfacesTest : public ::testing::Test {
 protected:
  InterfacesTest() : host(FakeHost(runner, dir.path())) {
    // Any script run through `sh -c` gets this answer, whatever its text. The trailing newline
    // must be trimmed before the name is used in a rule.
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    runner.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
    // Set before the push below, so that `server` and the record in `db` agree.
    server.PostUp = "up";
    server.PostDown = "down";
    db.Servers.push_back(server);
    for (const std::string n : {"2", "3"}) {
      db.Clients.push_back(TestClient("c" + n, "s1", "10.8.0." + n));
      db.Clients.back().PublicKey = "PUB" + n;
    }
  }

  std::filesystem::path File() { return host.paths.InterfaceConfig("wg0"); }

  // `host` is built from the folder and the runner, so both must be declared ahead of it.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  Server server = TestServer("s1", "wg0", "10.8.0.1/24");
  Database db;
};

const char kFileWithPeers[] =
    "[Interface]\nPrivateKey = SERVERPRIV\nAddress = 10.8.0.1/24\nListenPort = 51820\n"
    "PostUp = up\nPostDown = down\n"
    "\n[Peer]\nPublicKey = PUB2\nAllowedIPs = 10.8.0.2/32\n"
    "\n[Peer]\nPublicKey = PUB3\nAllowedIPs = 10.8.0.3/32\n";

TEST_F(InterfacesTest, StartWritesPeersBeforeUpThenAppliesRules) {
  std::string file_at_up;
  // Reads the file while `wg-quick up` is being handled. Peers written later would be missing from
  // the running interface. The text "<missing>" tells an absent file from an empty one.
  runner.On({"wg-quick", "up"}, [&](const FakeRunner::Call&) {
    file_at_up = platform::ReadFile(File()).value_or("<missing>");
    return FakeRunner::Answer{};
  });
  LogCapture log;
  EXPECT_TRUE(startInterface(host, server, db).has_value());
  EXPECT_EQ(kFileWithPeers, file_at_up);

  Commands tools;
  // Drops the sysctl, cat and sh calls, leaving the commands whose relative order matters.
  for (const auto& argv : runner.Commands()) {
    if (argv[0] == "wg-quick" || argv[0] == "iptables") tools.push_back(argv);
  }
  EXPECT_EQ((Commands{
                {"wg-quick", "up", "wg0"},
                {"iptables", "-I", "FORWARD", "1", "-i", "wg0", "-j", "ACCEPT"},
                {"iptables", "-I", "FORWARD", "1", "-o", "wg0", "-j", "ACCEPT"},
                {"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.8.0.0/24", "-o", "eth0",
                 "-j", "MASQUERADE"},
            }),
            tools);
  // Forwarding comes before the interface.
  EXPECT_EQ("sysctl", runner.calls.front().argv[0]);
  // Both output streams are captured because a failure message quotes what the tool printed.
  for (const auto& call : runner.calls) {
    if (call.argv[0] == "wg-quick") {
      EXPECT_EQ(Capture::kCombined, call.capture);
    }
  }

  Lines lines = log.Lines();
  // The first four lines and the last are compared below; the four between them are counted but
  // not compared.
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ((Lines{"    📝 Обновляю конфиг файл...", "    🔧 Включаю IP forwarding...",
                   "    🚀 Запускаю wg-quick up wg0...", "    ✅ Интерфейс запущен успешно"}),
            Lines(lines.begin(), lines.begin() + 4));
  EXPECT_EQ("    ✅ Правила iptables применены", lines.back());
}

TEST_F(InterfacesTest, StartFailureReturnsOutputAndAppliesNoRules) {
  runner.Fails({"wg-quick", "up"}, 1, "Line unrecognized: `x'\n");
  LogCapture log;
  auto status = startInterface(host, server, db);
  ASSERT_FALSE(status.has_value());
  // The returned message keeps the tool's output with its final newline, while the log entry
  // checked below ends without one.
  EXPECT_EQ("wg-quick up failed: exit status 1, output: Line unrecognized: `x'\n",
            status.error().message);
  EXPECT_TRUE(runner.Commands("iptables").empty());
  EXPECT_EQ("    ❌ Вывод wg-quick: Line unrecognized: `x'", log.Lines().back());
}

TEST_F(InterfacesTest, StartWithoutWritableFileRunsNothing) {
  // Without the folder the config file cannot be written. That is the first step, so not even
  // sysctl is run.
  std::filesystem::remove_all(host.paths.wireguard_dir);
  LogCapture log;
  auto status = startInterface(host, server, db);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message.starts_with("ошибка создания конфига: "))
      << status.error().message;
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ((Lines{"    📝 Обновляю конфиг файл..."}), log.Lines());
}

TEST_F(InterfacesTest, ForwardingAndRuleFailuresDoNotFailTheStart) {
  runner.Fails({"sysctl"}, 1, "denied");
  runner.Missing({"iptables"});
  LogCapture log;
  EXPECT_TRUE(startInterface(host, server, db).has_value());
  // One missing tool does not end the loop: each of the three rules is still tried.
  EXPECT_EQ(3u, runner.Commands("iptables").size());
  // Index 2 is the place right after the forwarding line, where the start line stands when sysctl
  // succeeds.
  EXPECT_EQ("    ⚠️  Ошибка IP forwarding: sysctl failed: exit status 1, output: denied",
            log.Lines()[2]);
  EXPECT_EQ("    ✅ Правила iptables применены", log.Lines().back());
}

TEST_F(InterfacesTest, StopReturnsTheToolsError) {
  EXPECT_TRUE(stopInterface(host, "wg3").has_value());
  runner.Fails({"wg-quick", "down"}, 1);
  auto status = stopInterface(host, "wg3");
  ASSERT_FALSE(status.has_value());
  // Nothing is captured from this command, so the error is the bare exit status, without the
  // output text that a failed start adds.
  EXPECT_EQ("exit status 1", status.error().message);
  EXPECT_EQ((Commands{{"wg-quick", "down", "wg3"}, {"wg-quick", "down", "wg3"}}),
            runner.Commands());
  EXPECT_EQ(Capture::kNone, runner.calls[0].capture);
}

TEST_F(InterfacesTest, RemoveIgnoresTheStopAndReportsTheFileDeletion) {
  // wg-quick down also fails for an interface that is already down, which must not keep the file
  // from being deleted.
  runner.Fails({"wg-quick", "down"}, 1);
  ASSERT_TRUE(platform::WriteFile(File(), "x", 0600).has_value());
  EXPECT_TRUE(removeInterface(host, "wg0").has_value());
  EXPECT_FALSE(platform::Exists(File()));

  // The file is gone by now, and a missing file is an error here. The stop is tried again all the
  // same.
  auto again = removeInterface(host, "wg0");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ErrorCode::kNotFound, again.error().code);
  EXPECT_EQ((Commands{{"wg-quick", "down", "wg0"}, {"wg-quick", "down", "wg0"}}),
            runner.Commands());
}

TEST_F(InterfacesTest, ClearWithoutPeersLogsNothing) {
  // A single newline splits into blank lines, which must not be taken for a peer with an empty
  // key.
  runner.On({"wg", "show"}, FakeRunner::Answer{"\n", std::nullopt});
  LogCapture log;
  EXPECT_TRUE(clearAllPeers(host, "wg0").has_value());
  EXPECT_EQ((Commands{{"wg", "show", "wg0", "peers"}}), runner.Commands());
  EXPECT_EQ(Capture::kStdout, runner.calls[0].capture);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(InterfacesTest, ClearRemovesEachPeerAndCountsOnlySuccesses) {
  const std::string a = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string b = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
  const std::string c = "short";
  // The listing has spaces around the second key and an empty line before the third. Trimming and
  // skipping blanks leaves exactly a, b and c.
  runner.On({"wg", "show"}, FakeRunner::Answer{a + "\n  " + b + " \n\n" + c + "\n", std::nullopt});
  runner.Fails({"wg", "set", "wg0", "peer", b}, 1);
  LogCapture log;
  EXPECT_TRUE(clearAllPeers(host, "wg0").has_value());
  EXPECT_EQ((Commands{
                {"wg", "show", "wg0", "peers"},
                {"wg", "set", "wg0", "peer", a, "remove"},
                {"wg", "set", "wg0", "peer", b, "remove"},
                {"wg", "set", "wg0", "peer", c, "remove"},
            }),
            runner.Commands());
  // Log lines show just the start of a long key. Of three peers one removal fails, so the count is
  // 2; the third key still gets its turn after the failure.
  const std::string warning = "      ⚠️  Не удалось удалить peer ";
  EXPECT_EQ((Lines{warning + "BBBBBBBBBBBBBBBB...: exit status 1",
                   "      🗑️  Удалено 2 peers"}),
            log.Lines());
}

TEST_F(InterfacesTest, ClearReturnsAFailedListingSilently) {
  runner.Fails({"wg", "show"}, 1, "Unable to access interface: No such device\n");
  LogCapture log;
  auto status = clearAllPeers(host, "wg0");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ("exit status 1", status.error().message);
  // With no listing there is nothing to remove, so the error goes back to the caller after a
  // single call.
  EXPECT_EQ(1u, runner.calls.size());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace tunlark::wireguard
