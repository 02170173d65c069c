/*
 * Checks how a WireGuard server record becomes an interface config file and how wg-quick starts,
 * stops and removes that interface, without touching a real system. Each test builds records in
 * memory and calls the functions with a host made of a temporary folder and a command runner with
 * prepared answers. The results are then read in four places: the returned value or error, the
 * file on disk, the commands the runner recorded, and the captured log. Because the runner and the
 * log keep their order, the tests also fix the sequence of creation: keys, NAT interface, IP
 * forwarding, config file, interface start.
 */
#include "wireguard/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "fake_runner.h"
#include "platform/files.h"
#include "records.h"

namespace tunlark::wireguard {
namespace {

using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using testing::TestClient;
using testing::TestServer;
using Commands = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// wg-quick replaces %i with the interface name when it runs the hook, so the text is stored with
// %i in it. The eth0 part comes from the answer the fixture gives to the shell command. The two
// FORWARD rules go in at position 1, ahead of rules already in the chain, where an earlier DROP or
// REJECT would otherwise win.
const char kPostUp[] =
    "iptables -I FORWARD 1 -i %i -j ACCEPT; iptables -I FORWARD 1 -o %i -j ACCEPT; iptables -t "
    "nat -A POSTROUTING -o eth0 -j MASQUERADE";
// iptables -D finds a rule by its full match and target, so each part must repeat its counterpart
// in kPostUp, without the position number. A part that differs would leave its rule behind after
// the interface goes down.
const char kPostDown[] =
    "iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT; iptables -t nat "
    "-D POSTROUTING -o eth0 -j MASQUERADE";

// A host whose `wg` answers the key pair PRIV/PUB, whose default interface
// is eth0 and on which IP forwarding switches on.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : host(FakeHost(runner, dir.path())) {
    runner.On({"wg", "genkey"}, FakeRunner::Answer{"PRIV\n", std::nullopt});
    runner.On({"wg", "pubkey"}, FakeRunner::Answer{"PUB\n", std::nullopt});
    // The words given here are the start of a command line: the real call also carries a script
    // after -c. The same holds for failures set with Fails, where "wg-quick up" also covers
    // "wg-quick up wg0".
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    runner.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
  }

  std::filesystem::path File(const std::string& iface) { return host.paths.InterfaceConfig(iface); }
  // A file that cannot be read yields a fixed marker, so a test can check for absence with the
  // same comparison it uses for content.
  std::string Read(const std::string& iface) {
    return platform::ReadFile(File(iface)).value_or("<missing>");
  }
  // The mask drops the file type bits and keeps the permission bits, so a regular file reads as
  // 0600. A failed stat gives 0, which cannot pass for the expected mode.
  mode_t Mode(const std::string& iface) {
    struct stat st {};
    if (::stat(File(iface).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // The order of these members matters: host is built from runner and dir.path(), and members are
  // initialised in the order they are declared.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
};

TEST_F(ServerTest, FileHoldsEnabledClientsOfTheServerInListOrder) {
  Database db;
  Server server = TestServer("s1", "wg0");
  server.PostUp = "up %i";
  server.PostDown = "down %i";
  db.Servers.push_back(server);
  db.Clients.push_back(TestClient("c1", "s1", "10.8.0.5"));
  db.Clients.push_back(TestClient("x1", "s2", "10.9.0.2"));
  db.Clients.push_back(TestClient("c2", "s1", "10.8.0.6"));
  // back() is c2 at this point, so the line has to stay ahead of the push of c3. Of the four
  // clients, x1 drops out for its server and c2 for being disabled, which leaves c1 and c3.
  db.Clients.back().Enabled = false;
  db.Clients.push_back(TestClient("c3", "s1", "10.8.0.7"));

  const std::string want =
      "[Interface]\nPrivateKey = SERVERPRIV\nAddress = 10.8.0.1/24\nListenPort = 51820\n"
      "PostUp = up %i\nPostDown = down %i\n"
      "\n[Peer]\nPublicKey = PUB-c1\nAllowedIPs = 10.8.0.5/32\n"
      "\n[Peer]\nPublicKey = PUB-c3\nAllowedIPs = 10.8.0.7/32\n";
  EXPECT_EQ(want, InterfaceConfigText(server, db).value());

  // The whole file is replaced, whatever was there before.
  ASSERT_TRUE(platform::WriteFile(File("wg0"), std::string(4096, '#'), 0644).has_value());
  // The old file is longer than the new text and has mode 0644. A write that did not truncate
  // would leave a tail of # signs, and one that kept the old mode would leave the private key
  // readable by other users.
  ASSERT_TRUE(UpdateServerConfig(host, server, db).has_value());
  EXPECT_EQ(want, Read("wg0"));
  EXPECT_EQ(0600u, Mode("wg0"));
  // Writing the config is file work alone; no command runs, so a running interface is not
  // restarted by it.
  EXPECT_TRUE(runner.calls.empty());
}

// Whatever the caller hands over, a value that would end its line or start a
// section of its own is never written, and no path leaves the WireGuard
// folder.
TEST_F(ServerTest, WritersRefuseHostileValuesAndWriteNothing) {
  const std::string injected = "\n[Interface]\nPostUp = touch /tmp/owned";
  const struct {
    const char* label;
    // Each entry spoils one field of an otherwise valid pair, so a refusal can be traced to that
    // field. The values cover several kinds of break: newline, carriage return, NUL, vertical tab
    // and the Unicode line separator.
    std::function<void(Server&, Client&)> spoil;
  } cases[] = {
      {"peer key", [&](Server&, Client& c) { c.PublicKey = "PUB" + injected; }},
      {"peer address", [](Server&, Client& c) { c.Address = "10.8.0.5/32\rPostUp = x"; }},
      {"private key", [](Server& s, Client&) { s.PrivateKey = std::string("KEY\0x", 5); }},
      {"address", [](Server& s, Client&) { s.Address = "10.8.0.1/24\x0b"; }},
      {"post up", [&](Server& s, Client&) { s.PostUp = "up %i" + injected; }},
      {"post down", [](Server& s, Client&) { s.PostDown = "down %i\u2028PostUp = x"; }},
  };
  for (const auto& c : cases) {
    // The file is removed first, so that the marker read at the end of the pass speaks for this
    // case and not for an earlier one.
    std::filesystem::remove(File("wg0"));
    Server server = TestServer("s1", "wg0");
    server.PostUp = "up %i";
    server.PostDown = "down %i";
    Database db;
    db.Clients.push_back(TestClient("c1", "s1", "10.8.0.5"));
    c.spoil(server, db.Clients[0]);
    EXPECT_FALSE(InterfaceConfigText(server, db).has_value()) << c.label;
    EXPECT_FALSE(UpdateServerConfig(host, server, db).has_value()) << c.label;
    EXPECT_EQ("<missing>", Read("wg0")) << c.label;
  }
  // A new server's first file goes through the same check.
  runner.On({"wg", "genkey"}, FakeRunner::Answer{"PRIV\nPostUp = x\n", std::nullopt});
  // The key answer has a line break in the middle, which stripping the final newline does not
  // remove. Creation therefore fails at the config text, before a file or an interface exists.
  EXPECT_FALSE(CreateServer(host, Database{}, "office", "10.8.0.1/24", 51820, "").has_value());
  EXPECT_EQ("<missing>", Read("wg0"));
  EXPECT_TRUE(runner.Commands("wg-quick").empty());
}

TEST_F(ServerTest, OnlyWgAndANumberNameAFileOrAnInterface) {
  const std::filesystem::path outside = dir.path() / "x.conf";
  for (const char* name : {"../x", "../../x", "/tmp/x", "wg0/../../x", "", "wg", "wg-1", "wg01",
                           "eth0", "wg0 ", "WG0", "wg12345678901234"}) {
    Server server = TestServer("s1", name);
    EXPECT_FALSE(UpdateServerConfig(host, server, Database{}).has_value()) << name;
    EXPECT_FALSE(DeleteServer(host, server).has_value()) << name;
    EXPECT_FALSE(ToggleServer(host, server).has_value()) << name;
    // A disabled server is brought up by a toggle, so this second call shows that the name is
    // refused on that path too.
    server.Enabled = false;
    EXPECT_FALSE(ToggleServer(host, server).has_value()) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(runner.calls.empty()) << "no wg-quick with a path";
  // The longest name here is wg plus 13 digits, 15 characters, which is the Linux limit for an
  // interface name. The refused wg12345678901234 has 14 digits and so 16 characters.
  for (const char* name : {"wg0", "wg7", "wg10", "wg1234567890123"}) {
    EXPECT_TRUE(UpdateServerConfig(host, TestServer("s1", name), Database{}).has_value()) << name;
  }
}

TEST_F(ServerTest, UpdateReportsTheWriteError) {
  // With the folder gone the file cannot be opened. The function reports that and does not create
  // the folder itself.
  std::filesystem::remove_all(host.paths.wireguard_dir);
  EXPECT_FALSE(UpdateServerConfig(host, TestServer("s1", "wg0"), Database{}).has_value());
}

// As for clients: the ID is the creation time, one reading of the host's clock.
TEST_F(ServerTest, IdAndCreationTimeAreOneInstantOfTheHostClock) {
  testing::FakeClock clock;
  clock.Tick(std::chrono::microseconds(1));
  host.clock = &clock;
  auto server = CreateServer(host, Database{}, "office", "10.8.0.1/24", 51820, "");
  ASSERT_TRUE(server.has_value()) << server.error().message;
  // The ID is the creation time in nanoseconds written as a decimal number, so two separate clock
  // readings could make the two differ.
  EXPECT_EQ(std::to_string(server->CreatedAt.UnixNanos()), server->ID);
  EXPECT_EQ(testing::FakeClock::kStart, server->CreatedAt.seconds);
}

TEST_F(ServerTest, FirstServerOnEmptyDatabase) {
  LogCapture log;
  auto server = CreateServer(host, Database{}, "office", "10.8.0.1/24", 51820, "");
  ASSERT_TRUE(server.has_value()) << server.error().message;

  // A count of nanoseconds since 1970 has had 19 digits since 2001: 1700000000 seconds give
  // 1700000000000000000.
  EXPECT_EQ(19u, server->ID.size());
  EXPECT_EQ(std::string::npos, server->ID.find_first_not_of("0123456789"));
  EXPECT_FALSE(server->CreatedAt.IsZero());
  EXPECT_EQ("office", server->Name);
  EXPECT_EQ("wg0", server->Interface);
  EXPECT_EQ("PRIV", server->PrivateKey);
  EXPECT_EQ("PUB", server->PublicKey);
  EXPECT_EQ("10.8.0.1/24", server->Address);
  EXPECT_EQ(51820, server->ListenPort);
  EXPECT_EQ("", server->DNS);
  EXPECT_TRUE(server->Enabled);
  EXPECT_EQ(kPostUp, server->PostUp);
  EXPECT_EQ(kPostDown, server->PostDown);
  EXPECT_EQ(2, server->NextClientIP);

  EXPECT_EQ(std::string("[Interface]\nPrivateKey = PRIV\nAddress = 10.8.0.1/24\nListenPort = "
                        "51820\nPostUp = ") +
                kPostUp + "\nPostDown = " + kPostDown + "\n",
            Read("wg0"));
  EXPECT_EQ(0600u, Mode("wg0"));

  ASSERT_FALSE(runner.calls.empty());
  // The start is the last command, so forwarding and the config file are in place by then and
  // nothing is run afterwards.
  EXPECT_EQ((std::vector<std::string>{"wg-quick", "up", "wg0"}), runner.calls.back().argv);
  // Output is captured here because a failed start puts it into the error message.
  EXPECT_EQ(Capture::kCombined, runner.calls.back().capture);
  EXPECT_EQ((Commands{{"wg-quick", "up", "wg0"}}), runner.Commands("wg-quick"));
  EXPECT_EQ((Lines{
                "📡 Определен сетевой интерфейс для NAT: eth0",
                "🔧 Включаю IP forwarding...",
                "✅ IP forwarding включен",
                "📝 Создаю конфиг wg0...",
                "🚀 Запускаю интерфейс wg0...",
                "✅ Интерфейс wg0 запущен",
            }),
            log.Lines());
}

// In the last case the names are listed as wg1, wg0, wg2 and the answer is still wg3, so the
// search must not depend on the order of the records.
TEST_F(ServerTest, InterfaceNameIsTheLowestNumberNoServerUses) {
  static const struct {
    std::vector<std::string> taken;
    const char* want;
  } cases[] = {
      {{"wg0"}, "wg1"},
      {{"wg0", "wg2"}, "wg1"},
      // After wg0 was deleted: the count of servers would name wg1's file.
      {{"wg1"}, "wg0"},
      {{"wg1", "wg0", "wg2"}, "wg3"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(host.paths.wireguard_dir);
    std::filesystem::create_directories(host.paths.wireguard_dir);
    Database db;
    for (const auto& name : c.taken) {
      db.Servers.push_back(TestServer("id-" + name, name));
      ASSERT_TRUE(platform::WriteFile(File(name), "theirs", 0600).has_value());
    }
    LogCapture log;
    auto server = CreateServer(host, db, "new", "10.9.0.1/24", 51999, "");
    ASSERT_TRUE(server.has_value()) << c.want;
    EXPECT_EQ(c.want, server->Interface);
    // A wrongly chosen name would have replaced one of these files with a new config, so unchanged
    // content shows that no other server's file was touched.
    for (const auto& name : c.taken) EXPECT_EQ("theirs", Read(name)) << c.want << " " << name;
  }
}

TEST_F(ServerTest, KeyFailureStopsBeforeAnything) {
  runner.Fails({"wg", "genkey"}, 1);
  LogCapture log;
  auto server = CreateServer(host, Database{}, "office", "10.8.0.1/24", 51820, "");
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ("exit status 1", server.error().message);
  // The public key is derived from the private one, so after this failure neither wg pubkey nor
  // the search for the NAT interface is run.
  EXPECT_EQ((Commands{{"wg", "genkey"}}), runner.Commands());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(platform::Exists(File("wg0")));
}

TEST_F(ServerTest, WriteFailureStopsBeforeTheInterfaceStarts) {
  std::filesystem::remove_all(host.paths.wireguard_dir);
  LogCapture log;
  auto server = CreateServer(host, Database{}, "office", "10.8.0.1/24", 51820, "");
  ASSERT_FALSE(server.has_value());
  EXPECT_FALSE(server.error().message.empty());
  EXPECT_TRUE(runner.Commands("wg-quick").empty());
  // The last log line announces the file, which places the failure after that step and before the
  // start of the interface.
  EXPECT_EQ("📝 Создаю конфиг wg0...", log.Lines().back());
}

TEST_F(ServerTest, StartFailureCarriesTheToolsOutputAndLeavesTheFile) {
  runner.Fails({"wg-quick", "up"}, 1, "RTNETLINK answers: Address already in use\n");
  LogCapture log;
  auto server = CreateServer(host, Database{}, "office", "10.8.0.1/24", 51820, "");
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(
      "failed to start interface: exit status 1, output: RTNETLINK answers: Address already in "
      "use\n",
      server.error().message);
  // The log line has the final newline of the output trimmed, while the error message above keeps
  // it.
  EXPECT_EQ("❌ Ошибка запуска: RTNETLINK answers: Address already in use", log.Lines().back());
  EXPECT_TRUE(Read("wg0").starts_with("[Interface]\nPrivateKey = PRIV\n"));
}

TEST_F(ServerTest, ForwardingFailureIsOnlyAWarning) {
  runner.Fails({"sysctl"}, 255, "sysctl: permission denied\n");
  LogCapture log;
  auto server = CreateServer(host, Database{}, "office", "10.8.0.1/24", 51820, "");
  ASSERT_TRUE(server.has_value());
  const std::string warning =
      "⚠️  Предупреждение: не удалось включить IP forwarding:";
  // Index 2 follows the line naming the NAT interface and the one announcing the forwarding step;
  // the warning takes the place of the success line.
  EXPECT_EQ(warning + " sysctl failed: exit status 255, output: sysctl: permission denied",
            log.Lines()[2]);
  EXPECT_EQ("✅ Интерфейс wg0 запущен", log.Lines().back());
}

TEST_F(ServerTest, ToggleFlipsEnabledOnlyWhenTheToolSucceeds) {
  static const struct {
    bool enabled;
    bool fails;
    const char* verb;
    bool enabled_after;
  } cases[] = {
      {true, false, "down", false},
      {true, true, "down", true},
      {false, false, "up", true},
      {false, true, "up", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own runner, so recorded calls and failures do not carry over. The host is
    // a copy with just the runner swapped, and it still points at the fixture's folder.
    FakeRunner local;
    local.On({"cat"}, FakeRunner::Answer{"1\n", std::nullopt});
    if (c.fails) local.Fails({"wg-quick"}, 1, "wg-quick: `wg0' is not a WireGuard interface\n");
    platform::Host h = host;
    h.runner = &local;
    Server server = TestServer("s1", "wg0");
    server.Enabled = c.enabled;
    LogCapture log;

    auto status = ToggleServer(h, server);
    EXPECT_EQ(!c.fails, status.has_value()) << c.verb << c.fails;
    if (!status) {
      // The toggle runs wg-quick without capturing output, so the error holds the exit status and
      // not the tool's text, unlike a failed start during creation.
      EXPECT_EQ("exit status 1", status.error().message);
    }
    EXPECT_EQ(c.enabled_after, server.Enabled) << c.verb << c.fails;
    EXPECT_EQ((Commands{{"wg-quick", c.verb, "wg0"}}), local.Commands("wg-quick"));
    for (const auto& call : local.calls) {
      if (call.argv[0] == "wg-quick") {
        EXPECT_EQ(Capture::kNone, call.capture);
      }
    }
    // Forwarding is switched on before an interface comes up, never for down.
    EXPECT_EQ(c.verb == std::string("up"), !local.Commands("sysctl").empty()) << c.verb;
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(platform::Exists(File("wg0")));
  }
}

// A failed wg-quick down does not stop the deletion: the file is still removed and the call
// succeeds. The result depends on the file, so a missing one gives kNotFound even when the
// interface was taken down first.
TEST_F(ServerTest, DeleteTakesDownOnlyEnabledServersAndReportsTheFileRemoval) {
  static const struct {
    bool enabled;
    bool has_file;
    bool down_fails;
    bool ok;
    Commands wg_quick;
  } cases[] = {
      {true, true, false, true, {{"wg-quick", "down", "wg0"}}},
      {true, true, true, true, {{"wg-quick", "down", "wg0"}}},
      {false, true, false, true, {}},
      {true, false, false, false, {{"wg-quick", "down", "wg0"}}},
      {false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.enabled ? "enabled" : "disabled") +
                        (c.has_file ? " with file" : " without file") +
                        (c.down_fails ? ", down fails" : "");
    FakeRunner local;
    if (c.down_fails) local.Fails({"wg-quick", "down"});
    platform::Host h = host;
    h.runner = &local;
    // Cases without a file rely on the previous pass having left none, which the last check of the
    // loop confirms.
    if (c.has_file) {
      ASSERT_TRUE(platform::WriteFile(File("wg0"), "x", 0600).has_value());
    }

    Server server = TestServer("s1", "wg0");
    server.Enabled = c.enabled;
    auto status = DeleteServer(h, server);
    EXPECT_EQ(c.ok, status.has_value()) << label;
    if (!status) {
      EXPECT_EQ(ErrorCode::kNotFound, status.error().code) << label;
    }
    EXPECT_EQ(c.wg_quick, local.Commands()) << label;
    EXPECT_FALSE(platform::Exists(File("wg0"))) << label;
  }
}

}  // namespace
}  // namespace tunlark::wireguard
