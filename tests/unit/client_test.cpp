/*
 * Runs the life of a client, from creation through toggling to deletion, and checks after each
 * step that the records, the commands run and the server's configuration file agree. The fixture's
 * fake runner hands out numbered keys, so the n-th client created has a predictable public key to
 * look for in commands and in the file. A disabled server gets its file rewritten but no live
 * command. Tests clear the recorded calls after setup when they compare only what the later step
 * ran.
 */
#include "wireguard/client.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "platform/files.h"
#include "records.h"

namespace tunlark::wireguard {
namespace {

using database::PortForward;
using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using testing::TestServer;
using Commands = std::vector<std::vector<std::string>>;

// One server wg0 at 10.8.0.1/24 on a host whose `wg` hands out the key pairs
// PRIV1/PUB1, PRIV2/PUB2, ... and whose default interface is eth0.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : host(FakeHost(runner, dir.path())) {
    // The lambda counts in the fixture, so keys are numbered within one test. It reads the counter
    // only when a command runs, by which time the member declared last has been initialised.
    runner.On({"wg", "genkey"}, [this](const FakeRunner::Call&) {
      return FakeRunner::Answer{"PRIV" + std::to_string(++keys) + "\n", std::nullopt};
    });
    runner.On({"wg", "pubkey"}, [](const FakeRunner::Call& call) {
      // Keeps what follows the first four characters of the private key on standard input: PRIV2
      // gives PUB2. With no input, substr(4) on an empty string throws, so a call that forgets to
      // pass the key cannot go unnoticed.
      return FakeRunner::Answer{"PUB" + call.input.value_or("").substr(4) + "\n", std::nullopt};
    });
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    Server server = TestServer("s1", "wg0", "10.8.0.1/24");
    server.PostUp = "up";
    server.PostDown = "down";
    db.Servers.push_back(server);
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed creation
  // therefore returns an empty client, which is why tests check the number of records before
  // indexing them.
  Client Create(const std::string& name, const std::string& server_id = "s1") {
    auto client = CreateClient(host, db, server_id, name, "");
    EXPECT_TRUE(client.has_value()) << name << ": " << client.error().message;
    return client.value_or(Client{});
  }

  std::string ServerFile(const std::string& iface = "wg0") {
    return platform::ReadFile(host.paths.InterfaceConfig(iface)).value_or("<missing>");
  }

  // The part of the file that comes before the peers. Compared on its own, it states that no peer
  // section is left.
  static std::string InterfaceSection() {
    return "[Interface]\nPrivateKey = SERVERPRIV\nAddress = 10.8.0.1/24\nListenPort = 51820\n"
           "PostUp = up\nPostDown = down\n";
  }

  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  Database db;
  int keys = 0;
};

TEST_F(ClientTest, CreateOnEnabledServerAddsLivePeerAndPeerSection) {
  LogCapture log;
  auto client = CreateClient(host, db, "s1", "phone", "my phone");
  ASSERT_TRUE(client.has_value()) << client.error().message;

  // A Unix time in nanoseconds has 19 digits for dates from 2001 to 2286.
  EXPECT_EQ(19u, client->ID.size());
  EXPECT_EQ("s1", client->ServerID);
  EXPECT_EQ("phone", client->Name);
  EXPECT_EQ("my phone", client->Comment);
  EXPECT_EQ("PRIV1", client->PrivateKey);
  EXPECT_EQ("PUB1", client->PublicKey);
  EXPECT_EQ("10.8.0.2", client->Address);
  EXPECT_TRUE(client->Enabled);
  EXPECT_FALSE(client->CreatedAt.IsZero());
  EXPECT_TRUE(client->LastHandshake.IsZero());
  EXPECT_TRUE(client->PortForwards.null());
  // The counter holds the next host number to try: .2 has just been given out, so it stands at 3.
  EXPECT_EQ(3, db.Servers[0].NextClientIP);
  ASSERT_EQ(1u, db.Clients.size());
  EXPECT_EQ(*client, db.Clients[0]);

  EXPECT_EQ((Commands{{"wg", "genkey"},
                      {"wg", "pubkey"},
                      {"wg", "set", "wg0", "peer", "PUB1", "allowed-ips", "10.8.0.2/32"}}),
            runner.Commands("wg"));
  // The peer command is the last one creation runs. Its error output is captured together with its
  // normal output, which is how the text reaches the log when it fails.
  EXPECT_EQ(Capture::kCombined, runner.calls.back().capture);
  EXPECT_EQ((std::vector<std::string>{"➕ Добавляю peer phone в WireGuard...", "✅ Peer добавлен"}),
            log.Lines());
  EXPECT_EQ(InterfaceSection() + "\n[Peer]\nPublicKey = PUB1\nAllowedIPs = 10.8.0.2/32\n",
            ServerFile());
}

// The ID is the creation time in nanoseconds: both are one reading of the
// host's clock, even of a clock that moves between readings.
TEST_F(ClientTest, IdAndCreationTimeAreOneInstantOfTheHostClock) {
  testing::FakeClock clock;
  // The clock moves on by 1000 ns after each reading. A client that read it twice would get an ID
  // 1000 ns away from its creation time, and the second client would start later than 1000.
  clock.Tick(std::chrono::microseconds(1));
  host.clock = &clock;
  const Client first = Create("phone");
  const Client second = Create("laptop");
  for (const Client& client : {first, second}) {
    EXPECT_EQ(std::to_string(client.CreatedAt.UnixNanos()), client.ID) << client.Name;
  }
  EXPECT_EQ(testing::FakeClock::kStart, first.CreatedAt.seconds);
  EXPECT_EQ(0, first.CreatedAt.nanos);
  EXPECT_EQ(1000, second.CreatedAt.nanos) << "one reading per client";
}

TEST_F(ClientTest, CreateKeepsClientWhenLivePeerFails) {
  // Matches only commands starting with "wg set", so both key commands still succeed and creation
  // gets as far as the live peer.
  runner.Fails({"wg", "set"}, 1, "no such device\n");
  LogCapture log;
  Client client = Create("phone");

  EXPECT_EQ(1u, db.Clients.size());
  EXPECT_TRUE(client.Enabled);
  // The failure is logged twice: first where the command ran, with its output, then by the
  // creation, which has only the exit status and carries on. The peer is still written to the
  // file.
  EXPECT_EQ(
      (std::vector<std::string>{"➕ Добавляю peer phone в WireGuard...",
                                "Ошибка добавления peer: no such device\n, exit status 1",
                                "⚠️  Ошибка добавления peer: exit status 1"}),
      log.Lines());
  EXPECT_NE(std::string::npos, ServerFile().find("PublicKey = PUB1"));
}

TEST_F(ClientTest, CreateOnDisabledServerRunsNoPeerCommandButWritesSection) {
  // Only the server is off. The client itself is created enabled, which is what puts its section
  // in the file.
  db.Servers[0].Enabled = false;
  LogCapture log;
  Create("phone");
  ASSERT_EQ(1u, db.Clients.size());

  EXPECT_EQ((Commands{{"wg", "genkey"}, {"wg", "pubkey"}}), runner.Commands("wg"));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(db.Clients[0].Enabled);
  EXPECT_EQ(InterfaceSection() + "\n[Peer]\nPublicKey = PUB1\nAllowedIPs = 10.8.0.2/32\n",
            ServerFile());
}

TEST_F(ClientTest, AddressesCountUpAndDeletionFreesNothing) {
  EXPECT_EQ("10.8.0.2", Create("a").Address);
  Client second = Create("b");
  EXPECT_EQ("10.8.0.3", second.Address);
  ASSERT_EQ(2u, db.Clients.size());
  // Deleting the holder of .2 does not lower the counter, so the next client gets .4 and an
  // address is not handed to someone else after its owner is gone.
  ASSERT_TRUE(DeleteClient(host, db, db.Clients[0].ID).has_value());
  EXPECT_EQ("10.8.0.4", Create("c").Address);
  EXPECT_EQ(5, db.Servers[0].NextClientIP);
}

TEST_F(ClientTest, AddressSkipsServersOwnHostNumber) {
  db.Servers[0].Address = "10.8.0.5/24";
  // The first client takes 4 and moves the counter to 5, the server's own number, so the second
  // one skips to 6.
  db.Servers[0].NextClientIP = 4;
  EXPECT_EQ("10.8.0.4", Create("a").Address);
  EXPECT_EQ("10.8.0.6", Create("b").Address);
}

TEST_F(ClientTest, ExhaustedSubnetFailsBeforeAnythingChanges) {
  // 254 is the last usable host number in a /24, as 255 is the broadcast address. The first
  // creation takes it and leaves nothing for the next.
  db.Servers[0].NextClientIP = 254;
  EXPECT_EQ("10.8.0.254", Create("last").Address);
  Database before = db;
  runner.calls.clear();

  auto client = CreateClient(host, db, "s1", "one too many", "");
  ASSERT_FALSE(client.has_value());
  EXPECT_FALSE(client.error().message.empty());
  // Compares the whole database, so a counter that moved on failure would show up as well as a
  // stray client.
  EXPECT_EQ(before, db);
  for (const auto& argv : runner.Commands("wg")) EXPECT_NE("set", argv.at(1));
}

TEST_F(ClientTest, CreateFailsBeforeAnythingChanges) {
  db.Servers.push_back(TestServer("s2", "wg1", "10.9.0.1/24"));
  Database before = db;

  // This case comes first because it expects no calls at all: the server is looked up before any
  // key is made.
  auto unknown = CreateClient(host, db, "nope", "phone", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ("server not found", unknown.error().message);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(before, db);

  runner.Fails({"wg", "genkey"}, 1);
  auto no_keys = CreateClient(host, db, "s1", "phone", "");
  ASSERT_FALSE(no_keys.has_value());
  EXPECT_EQ("exit status 1", no_keys.error().message);
  EXPECT_EQ(before, db);
  // Creation writes the file only after the keys exist, so a failed genkey leaves none behind.
  EXPECT_FALSE(platform::Exists(host.paths.InterfaceConfig("wg0")));
}

TEST_F(ClientTest, DeleteOnEnabledServerRemovesPeerRulesAndSection) {
  Client keep = Create("keep");
  Client gone = Create("gone");
  ASSERT_EQ(2u, db.Clients.size());
  // Put straight into the record, so no iptables rule was added beforehand. Deletion works out the
  // rules to remove from the record, and so needs it before the entry is erased.
  db.Clients[1].PortForwards = {PortForward{8080, "tcp", ""}};
  runner.calls.clear();
  LogCapture log;

  ASSERT_TRUE(DeleteClient(host, db, gone.ID).has_value());

  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB2", "remove"}}), runner.Commands("wg"));
  // iptables -D removes a rule by its full specification, so these arguments have to repeat those
  // used when the rule was added, including the client's address 10.8.0.3.
  EXPECT_EQ((Commands{{"iptables", "-t", "nat", "-D", "PREROUTING", "-i", "eth0", "-p", "tcp",
                       "--dport", "8080", "-j", "DNAT", "--to-destination", "10.8.0.3:8080"},
                      {"iptables", "-D", "FORWARD", "-p", "tcp", "-d", "10.8.0.3", "--dport",
                       "8080", "-j", "ACCEPT"}}),
            runner.Commands("iptables"));
  ASSERT_EQ(1u, db.Clients.size());
  EXPECT_EQ(keep.ID, db.Clients[0].ID);
  EXPECT_EQ(InterfaceSection() + "\n[Peer]\nPublicKey = PUB1\nAllowedIPs = 10.8.0.2/32\n",
            ServerFile());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ClientTest, DeleteOnDisabledServerRunsNoPeerCommand) {
  Client client = Create("phone");
  db.Servers[0].Enabled = false;
  runner.calls.clear();

  ASSERT_TRUE(DeleteClient(host, db, client.ID).has_value());
  EXPECT_TRUE(runner.Commands("wg").empty());
  EXPECT_TRUE(db.Clients.empty());
  EXPECT_EQ(InterfaceSection(), ServerFile());
}

TEST_F(ClientTest, DeleteOfClientWithoutServerOnlyDropsEntry) {
  // The client's ServerID matches no server, so there is no interface to change and no file to
  // rewrite.
  db.Clients.push_back(testing::TestClient("c1", "gone"));

  ASSERT_TRUE(DeleteClient(host, db, "c1").has_value());
  EXPECT_TRUE(db.Clients.empty());
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(platform::Exists(host.paths.InterfaceConfig("wg0")));
}

TEST_F(ClientTest, ToggleOnEnabledServerFollowsPeerRulesAndSection) {
  Create("phone");
  ASSERT_EQ(1u, db.Clients.size());
  db.Clients[0].PortForwards = {PortForward{443, "udp", "vpn"}};
  runner.calls.clear();
  LogCapture log;

  // The argument is a reference into the records, so the flip shows up in db directly, and the
  // file is rewritten from the new state.
  ASSERT_TRUE(ToggleClient(host, db, db.Clients[0]).has_value());
  EXPECT_FALSE(db.Clients[0].Enabled);
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB1", "remove"}}), runner.Commands("wg"));
  EXPECT_EQ((Commands{{"iptables", "-t", "nat", "-D", "PREROUTING", "-i", "eth0", "-p", "udp",
                       "--dport", "443", "-j", "DNAT", "--to-destination", "10.8.0.2:443"},
                      {"iptables", "-D", "FORWARD", "-p", "udp", "-d", "10.8.0.2", "--dport", "443",
                       "-j", "ACCEPT"}}),
            runner.Commands("iptables"));
  EXPECT_EQ(InterfaceSection(), ServerFile());
  EXPECT_TRUE(log.Lines().empty());

  runner.calls.clear();
  ASSERT_TRUE(ToggleClient(host, db, db.Clients[0]).has_value());
  EXPECT_TRUE(db.Clients[0].Enabled);
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB1", "allowed-ips", "10.8.0.2/32"}}),
            runner.Commands("wg"));
  // The NAT rule is appended, but the accept rule is inserted at position 1 of FORWARD, so that it
  // is reached before a rule further down that would drop the packet.
  EXPECT_EQ((Commands{{"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "udp",
                       "--dport", "443", "-j", "DNAT", "--to-destination", "10.8.0.2:443"},
                      {"iptables", "-I", "FORWARD", "1", "-p", "udp", "-d", "10.8.0.2", "--dport",
                       "443", "-j", "ACCEPT"}}),
            runner.Commands("iptables"));
  EXPECT_EQ(InterfaceSection() + "\n[Peer]\nPublicKey = PUB1\nAllowedIPs = 10.8.0.2/32\n",
            ServerFile());
  // Adding a forward is logged and removing one is not, as the empty log after the first toggle
  // shows.
  EXPECT_EQ((std::vector<std::string>{"    🔀 Применяю проброс порта 443 (udp)",
                                      "    ✅ Проброс порта настроен"}),
            log.Lines());
}

TEST_F(ClientTest, ToggleOnDisabledServerOnlyFlipsAndRewritesFile) {
  Create("phone");
  ASSERT_EQ(1u, db.Clients.size());
  db.Servers[0].Enabled = false;
  runner.calls.clear();

  ASSERT_TRUE(ToggleClient(host, db, db.Clients[0]).has_value());
  EXPECT_FALSE(db.Clients[0].Enabled);
  EXPECT_TRUE(runner.calls.empty());
  // The disabled client loses its section even though the server is off, so the file is right when
  // the server next starts from it.
  EXPECT_EQ(InterfaceSection(), ServerFile());
}

TEST_F(ClientTest, PeerFailuresAreLoggedAndReturned) {
  Client client = Create("phone");
  runner.Fails({"wg", "set"}, 2, "boom");
  LogCapture log;

  // Called directly to see what the callers receive: the returned error holds only the exit
  // status, while the command's output, "boom", goes to the log alone.
  auto removed = removePeerFromWireGuard(host, db.Servers[0], client);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ("exit status 2", removed.error().message);
  auto added = addPeerToWireGuard(host, db.Servers[0], client);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ((std::vector<std::string>{"Ошибка удаления peer: boom, exit status 2",
                                      "Ошибка добавления peer: boom, exit status 2"}),
            log.Lines());
}

}  // namespace
}  // namespace tunlark::wireguard
