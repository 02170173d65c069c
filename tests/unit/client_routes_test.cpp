/*
 * Checks that the networks behind a client stay in step in three places: the server's
 * configuration file, the live peer's allowed-ips and the routes through the interface. A fake
 * runner and a temporary directory stand behind one host, so a test changes the records, calls a
 * client, server or sync function, and compares the recorded commands, in order, or the file
 * written. Canned answers and failures have to be set before the call under test, and the call
 * list cleared between steps that are compared separately.
 */
#include "wireguard/client_routes.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "platform/files.h"
#include "records.h"
#include "wireguard/client.h"
#include "wireguard/server.h"
#include "wireguard/sync.h"

namespace tunlark::wireguard {
namespace {

using database::ClientSettings;
using database::Database;
using testing::FakeHost;
using testing::FakeRunner;
using testing::TempDir;
using Commands = std::vector<std::vector<std::string>>;

// Server wg0 at 10.8.0.1/24 with the client "router" (10.8.0.2) that has
// the LAN 192.168.50.0/24 behind it, and the plain client "phone" (10.8.0.3).
class ClientRoutesTest : public ::testing::Test {
 protected:
  ClientRoutesTest() : host(FakeHost(runner, dir.path())) {
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    runner.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
    Server server = testing::TestServer("s1", "wg0", "10.8.0.1/24");
    server.DNS = "8.8.8.8";
    server.PostUp = "up";
    server.PostDown = "down";
    db().Servers.push_back(server);
    db().Clients.push_back(MakeClient("router", "10.8.0.2", {"192.168.50.0/24"}));
    db().Clients.push_back(MakeClient("phone", "10.8.0.3", {}));
  }

  // The ID and both keys are built from the name, so expected commands can be read directly:
  // "router" gives the ID "c-router" and the public key "PUB-router".
  static Client MakeClient(const std::string& name, const std::string& address,
                           std::vector<std::string> networks) {
    Client client = testing::TestClient("c-" + name, "s1", address);
    client.Name = name;
    client.PublicKey = "PUB-" + name;
    client.PrivateKey = "PRIV-" + name;
    client.Settings.Networks = std::move(networks);
    return client;
  }

  Database& db() { return testing::Records(shared); }
  // The accessors go by position in the order the constructor pushed the records. Once the router
  // is deleted, router() would return the phone.
  Server& server() { return db().Servers[0]; }
  Client& router() { return db().Clients[0]; }
  Client& phone() { return db().Clients[1]; }
  std::string ServerFile() {
    return platform::ReadFile(host.paths.InterfaceConfig("wg0")).value_or("<missing>");
  }

  // Declaration order matters: host is built from runner and dir, and shared from host.paths, so
  // each must come after what it uses.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  database::SharedDatabase shared{host.paths};
};

TEST_F(ClientRoutesTest, ServerFileListsNetworksAfterTheClientAddress) {
  ASSERT_TRUE(UpdateServerConfig(host, server(), db()));
  // The client's own address comes first as a /32. The file joins the list with a comma and a
  // space, while the wg command in the toggle tests joins it with a bare comma.
  EXPECT_EQ(
      "[Interface]\nPrivateKey = SERVERPRIV\nAddress = 10.8.0.1/24\nListenPort = 51820\n"
      "PostUp = up\nPostDown = down\n"
      "\n[Peer]\nPublicKey = PUB-router\nAllowedIPs = 10.8.0.2/32, 192.168.50.0/24\n"
      "\n[Peer]\nPublicKey = PUB-phone\nAllowedIPs = 10.8.0.3/32\n",
      ServerFile());
}

TEST_F(ClientRoutesTest, ToggleAndDeleteCarryTheRoutesWithThePeer) {
  router().Settings.Networks.push_back("172.16.0.0/16");
  // The router starts enabled, so this toggle takes the peer away first and then deletes its
  // routes in list order.
  ASSERT_TRUE(ToggleClient(host, db(), router()));
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB-router", "remove"},
                      {"ip", "-4", "route", "del", "192.168.50.0/24", "dev", "wg0"},
                      {"ip", "-4", "route", "del", "172.16.0.0/16", "dev", "wg0"}}),
            runner.Commands());
  EXPECT_EQ(std::string::npos, ServerFile().find("192.168.50.0/24"));

  runner.calls.clear();
  ASSERT_TRUE(ToggleClient(host, db(), router()));
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB-router", "allowed-ips",
                       "10.8.0.2/32,192.168.50.0/24,172.16.0.0/16"},
                      {"ip", "-4", "route", "add", "192.168.50.0/24", "dev", "wg0"},
                      {"ip", "-4", "route", "add", "172.16.0.0/16", "dev", "wg0"}}),
            runner.Commands());

  // The second toggle left the router enabled, so deletion has a live peer and both routes to take
  // down, with the same commands as disabling.
  runner.calls.clear();
  ASSERT_TRUE(DeleteClient(host, db(), "c-router"));
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB-router", "remove"},
                      {"ip", "-4", "route", "del", "192.168.50.0/24", "dev", "wg0"},
                      {"ip", "-4", "route", "del", "172.16.0.0/16", "dev", "wg0"}}),
            runner.Commands());
}

// The calls are not cleared between the toggles, so one list shows removal followed by re-adding,
// with no ip command in between.
TEST_F(ClientRoutesTest, ClientWithoutNetworksRunsTodaysCommands) {
  ASSERT_TRUE(ToggleClient(host, db(), phone()));
  ASSERT_TRUE(ToggleClient(host, db(), phone()));
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB-phone", "remove"},
                      {"wg", "set", "wg0", "peer", "PUB-phone", "allowed-ips", "10.8.0.3/32"}}),
            runner.Commands());
}

TEST_F(ClientRoutesTest, ChangedNetworksReplaceAllowedIPsAndMoveOnlyTheRoutesThatChanged) {
  const std::vector<std::string> before = {"192.168.50.0/24", "192.168.60.0/24"};
  router().Settings.Networks = {"192.168.60.0/24", "192.168.70.0/24"};
  // Setting allowed-ips replaces the peer's whole list, so the full new list is passed. Routes are
  // compared one by one: 50 is only in the old list and is deleted, 70 is only in the new one and
  // is added, and 60 is in both and stays untouched.
  ApplyNetworksChange(host, server(), router(), before);
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB-router", "allowed-ips",
                       "10.8.0.2/32,192.168.60.0/24,192.168.70.0/24"},
                      {"ip", "-4", "route", "del", "192.168.50.0/24", "dev", "wg0"},
                      {"ip", "-4", "route", "add", "192.168.70.0/24", "dev", "wg0"}}),
            runner.Commands());

  runner.calls.clear();
  // With equal lists before and after, even the wg command is skipped.
  ApplyNetworksChange(host, server(), router(), router().Settings.Networks);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(ClientRoutesTest, FailedRouteIsLoggedAndThePeerStays) {
  testing::LogCapture log;
  runner.Fails({"ip", "-4", "route", "add"}, 2, "RTNETLINK answers: File exists\n");
  // Written straight to the records, so no command runs here and the toggle below takes the
  // enabling path, where the route is added.
  phone().Enabled = false;
  router().Enabled = false;
  ASSERT_TRUE(ToggleClient(host, db(), router()));
  EXPECT_TRUE(router().Enabled);
  EXPECT_EQ((std::vector<std::string>{
                "⚠️  Ошибка маршрута add 192.168.50.0/24 dev wg0: RTNETLINK "
                "answers: File exists\n, exit status 2"}),
            log.Lines());
}

TEST_F(ClientRoutesTest, SyncKeepsALivePeerThatHoldsItsNetworks) {
  runner.On({"wg", "show", "interfaces"}, FakeRunner::Answer{"", std::nullopt});
  runner.On({"wg", "show", "wg0", "allowed-ips"},
            FakeRunner::Answer{"PUB-router\t10.8.0.2/32 192.168.50.0/24\nPUB-phone\t10.8.0.9/32\n",
                               std::nullopt});
  testing::LogCapture log;
  ASSERT_TRUE(SyncWireGuardWithDatabase(host, shared));
  Commands set;
  // Sync also queries wg, so only the commands that change something are kept. The size check
  // guards the access to the second word.
  for (const auto& c : runner.Commands("wg")) {
    if (c.size() > 1 && c[1] == "set") set.push_back(c);
  }
  // wg-quick routed the networks it loaded from the file; only the phone,
  // whose live address is wrong, gets a command.
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB-phone", "allowed-ips", "10.8.0.3/32"}}),
            set);
  EXPECT_TRUE(runner.Commands("ip").empty());
}

}  // namespace
}  // namespace tunlark::wireguard
