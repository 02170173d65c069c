/*
 * Follows a client's settings from typed text to their effects: parsing network and DNS lists,
 * refusing networks that overlap others, storing rows in the side database, and writing the
 * client's configuration. Most cases are tables of input and the exact message expected, since the
 * messages name the field and the conflict. The overlap and storage tests share a fixture with two
 * servers and two clients, because both depend on which networks other records already hold.
 * Storage tests open a real store in a temporary directory.
 */
#include "database/client_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_runner.h"
#include "records.h"
#include "wireguard/client.h"

namespace tunlark::database {
namespace {

using testing::TempDir;

TEST(ClientSettings, NetworkListsTakeOnlyCanonicalIPv4Networks) {
  struct Case {
    std::string text;
    std::vector<std::string> list;  // when accepted
    std::string error;              // when refused
  } cases[] = {
      {"", {}, ""},
      {"0.0.0.0/0", {"0.0.0.0/0"}, ""},
      {"10.8.0.0/24, 192.168.50.0/24", {"10.8.0.0/24", "192.168.50.0/24"}, ""},
      {" 10.0.0.0/8\n172.16.0.0/12,,192.168.1.7/32 ",
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.1.7/32"},
       ""},
      {"192.168.1.5/24",
       {},
       "Invalid routes: 192.168.1.5/24 is not written as a network, use 192.168.1.0/24"},
      {"192.168.1.0",
       {},
       "Invalid routes: 192.168.1.0 is not an IPv4 network such as 192.168.1.0/24"},
      {"192.168.01.0/24",
       {},
       "Invalid routes: 192.168.01.0/24 is not an IPv4 network such as 192.168.1.0/24"},
      {"10.0.0.0/33",
       {},
       "Invalid routes: 10.0.0.0/33 is not an IPv4 network such as 192.168.1.0/24"},
      {"10.0.0.0/08",
       {},
       "Invalid routes: 10.0.0.0/08 is not an IPv4 network such as 192.168.1.0/24"},
      {"fd00::/8", {}, "Invalid routes: fd00::/8 is not an IPv4 network such as 192.168.1.0/24"},
      {"10.1.0.0/16 10.1.0.0/16", {}, "Invalid routes: 10.1.0.0/16 is listed twice"},
  };
  for (const auto& c : cases) {
    // The first argument is the field name that appears after "Invalid" in the message.
    auto list = ParseNetworkList("routes", c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(list.has_value()) << c.text << ": " << list.error().message;
      EXPECT_EQ(c.list, *list) << c.text;
    } else {
      ASSERT_FALSE(list.has_value()) << c.text;
      EXPECT_EQ(c.error, list.error().message) << c.text;
    }
  }
  std::string many;
  for (int i = 0; i < 33; ++i) many += "10." + std::to_string(i) + ".0.0/16 ";
  auto list = ParseNetworkList("networks", many);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ("Invalid networks: at most 32 networks", list.error().message);
}

TEST(ClientSettings, DnsListsOfAddressesAndDomains) {
  for (const char* good : {"1.1.1.1", "10.8.0.1, 2606:4700::1111", "1.1.1.1,home.lan"}) {
    EXPECT_TRUE(CheckDnsList(good)) << good;
  }
  // Unlike network lists, these are not split at spaces or newlines, and a trailing comma is an
  // error. The first text shows why: an accepted newline would begin a new line, here PostUp, in
  // the configuration the value is written to.
  for (const char* bad : {"1.1.1.1\nPostUp = x", "1.1.1.1,", "a b", "-x.lan", "1.1.1.1; rm"}) {
    EXPECT_FALSE(CheckDnsList(bad)) << bad;
  }
  EXPECT_EQ("Invalid dns: a b is not an IP address or a domain",
            CheckDnsList("a b").error().message);
  EXPECT_FALSE(CheckDnsList(std::string(129, 'a')));
}

// Both clients belong to "office". The router already holds a network, and "nas" has none, so it
// serves as the client asking for new ones.
class NetworksBehindTest : public ::testing::Test {
 protected:
  NetworksBehindTest() {
    db.Servers = {testing::TestServer("s1", "wg0", "10.8.0.1/24"),
                  testing::TestServer("s2", "wg1", "10.9.0.1/24")};
    db.Servers[0].Name = "office";
    db.Servers[1].Name = "home";
    db.Clients = {testing::TestClient("c1", "s1", "10.8.0.2"),
                  testing::TestClient("c2", "s1", "10.8.0.3")};
    db.Clients[0].Name = "router";
    db.Clients[0].Settings.Networks = {"192.168.50.0/24"};
    db.Clients[1].Name = "nas";
  }
  Database db;
};

TEST_F(NetworksBehindTest, OverlapsAreRefusedWithWhatTheyOverlap) {
  struct Case {
    std::vector<std::string> networks;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"192.168.60.0/24", "172.16.0.0/12"}, ""},
      {{"192.168.50.0/24"},
       "Invalid networks: 192.168.50.0/24 overlaps 192.168.50.0/24, a network behind client "
       "\"router\""},
      {{"192.168.0.0/16"},
       "Invalid networks: 192.168.0.0/16 overlaps 192.168.50.0/24, a network behind client "
       "\"router\""},
      {{"10.8.0.128/25"},
       "Invalid networks: 10.8.0.128/25 overlaps the subnet 10.8.0.0/24 of server \"office\""},
      {{"10.0.0.0/8"},
       "Invalid networks: 10.0.0.0/8 overlaps the subnet 10.8.0.0/24 of server \"office\""},
      {{"10.9.0.7/32"},
       "Invalid networks: 10.9.0.7/32 overlaps the subnet 10.9.0.0/24 of server \"home\""},
      {{"172.16.0.0/16", "172.16.5.0/24"},
       "Invalid networks: 172.16.5.0/24 overlaps 172.16.0.0/16"},
      {{"0.0.0.0/0"},
       "Invalid networks: 0.0.0.0/0 would route all of the server's traffic to the client"},
  };
  for (const auto& c : cases) {
    ClientSettings settings;
    settings.Networks = c.networks;
    // The proposed settings are passed beside the client, so the stored record stays as it is
    // whether they are accepted or refused.
    auto checked = CheckNetworksBehind(db, db.Clients[1], settings);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.networks[0] << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.networks[0];
      EXPECT_EQ(c.error, checked.error().message);
    }
  }
  // A client's own networks are no conflict of its own.
  EXPECT_TRUE(CheckNetworksBehind(db, db.Clients[0], db.Clients[0].Settings));
  Ipv4Network office_subnet{0x0A080000, 24};
  EXPECT_FALSE(OverlapsClientNetworks(db, office_subnet));
  EXPECT_TRUE(OverlapsClientNetworks(db, *ParseCanonicalNetwork("192.168.50.0/25")));
}

TEST_F(NetworksBehindTest, StoredRowsComeBackCheckedAndGoWithTheirClient) {
  TempDir dir;
  auto store = SideStore::Open(dir.path() / "tunlark.db");
  ASSERT_TRUE(store.has_value());
  // Sets every field that the row has to carry, so the equality check after attaching covers the
  // whole round trip.
  ClientSettings full;
  full.Routes = {"10.8.0.0/24"};
  full.DNS = "";
  full.MTU = 1380;
  full.Keepalive = 25;
  full.Networks = {"192.168.60.0/24"};
  ASSERT_TRUE(SaveClientSettings(**store, "c2", full));
  // A row written by hand: its networks overlap the router's, which was
  // there first, so it is left out.
  ASSERT_TRUE((*store)->Transaction([](SideDb& side) {
    return side.Exec(
        "INSERT INTO client_settings (client_id, networks) VALUES ('c1', '192.168.50.0/24'),"
        " ('c3', '192.168.50.0/24'), ('c4', 'garbage')");
  }));
  // Pushed after the router, so that the router comes first in the list and keeps the network that
  // c3's row also claims.
  Client late;
  late.ID = "c3";
  late.Name = "late";
  Client broken;
  broken.ID = "c4";
  broken.Name = "broken";
  db.Clients.push_back(late);
  db.Clients.push_back(broken);

  testing::LogCapture log;
  // A bad row does not fail the call: its client keeps empty settings, and the two log lines match
  // the two rows left out.
  ASSERT_TRUE(AttachClientSettings(**store, db));
  EXPECT_EQ(std::vector<std::string>{"192.168.50.0/24"}, db.Clients[0].Settings.Networks);
  EXPECT_EQ(full, db.Clients[1].Settings);
  EXPECT_TRUE(db.Clients[2].Settings.Empty());
  EXPECT_TRUE(db.Clients[3].Settings.Empty());
  EXPECT_EQ(2u, log.Lines().size());

  // Empty settings remove the row; deleting and pruning remove the others.
  ASSERT_TRUE(SaveClientSettings(**store, "c2", {}));
  ASSERT_TRUE((*store)->ForgetClient("c1"));
  // Pruning drops rows whose client is no longer in the records, so the erase must come first. Of
  // four rows, c2's went with the empty save, c1's with ForgetClient and c4's here, which leaves
  // one.
  db.Clients.EraseIf([](const Client& c) { return c.ID == "c4"; });
  ASSERT_TRUE((*store)->Prune(db));
  int rows = -1;
  ASSERT_TRUE((*store)->Transaction([&](SideDb& side) -> Status {
    auto count = side.Prepare("SELECT count(*) FROM client_settings");
    if (!count) return Fail(count.error());
    (void)count->Step();
    rows = static_cast<int>(count->Int(0));
    return {};
  }));
  EXPECT_EQ(1, rows);  // c3's, whose client is still there
}

TEST(ClientSettings, AStoreOfTheVersionBeforeGetsTheTable) {
  TempDir dir;
  {
    // The block ends this store's life before the file is opened again, so the second Open meets a
    // file marked version 2 without the table or the column.
    auto store = SideStore::Open(dir.path() / "tunlark.db");
    ASSERT_TRUE(store.has_value());
    // Version 2, before the settings and what came after them.
    ASSERT_TRUE((*store)->Transaction([](SideDb& side) {
      return side.Exec(
          "DROP TABLE client_settings; ALTER TABLE api_tokens DROP COLUMN kind; "
          "PRAGMA user_version = 2;");
    }));
  }
  auto store = SideStore::Open(dir.path() / "tunlark.db");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(SideStoreSchemaVersion(), (*store)->SchemaVersion());
  ClientSettings settings;
  settings.MTU = 1400;
  // A raised version number alone would not prove the upgrade; saving a row shows that the table
  // exists.
  EXPECT_TRUE(SaveClientSettings(**store, "c1", settings));
}

TEST(ClientSettings, ConfigurationTextFollowsTheSettings) {
  Server server;
  server.PublicKey = "SERVERPUB";
  server.DNS = "8.8.8.8, 1.1.1.1";
  server.ListenPort = 51820;
  Client client;
  client.PrivateKey = "CLIENTPRIV";
  client.Address = "10.8.0.2";
  // The text for a client without settings: the server's DNS list, all traffic routed, no MTU line
  // and a keepalive of 10.
  const std::string today =
      "[Interface]\nPrivateKey = CLIENTPRIV\nAddress = 10.8.0.2/32\nDNS = 8.8.8.8, 1.1.1.1\n\n"
      "[Peer]\nPublicKey = SERVERPUB\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n"
      "PersistentKeepalive = 10\n";
  EXPECT_EQ(today, wireguard::ClientConfigText(server, client, "192.0.2.1").value());
  // Networks behind a client change only the server's side.
  client.Settings.Networks = {"192.168.50.0/24"};
  EXPECT_EQ(today, wireguard::ClientConfigText(server, client, "192.0.2.1").value());

  client.Settings.Routes = {"10.8.0.0/24", "192.168.60.0/24"};
  client.Settings.DNS = "10.8.0.1";
  client.Settings.MTU = 1380;
  client.Settings.Keepalive = 25;
  EXPECT_EQ(
      "[Interface]\nPrivateKey = CLIENTPRIV\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\nMTU = 1380\n\n"
      "[Peer]\nPublicKey = SERVERPUB\nEndpoint = 192.0.2.1:51820\n"
      "AllowedIPs = 10.8.0.0/24, 192.168.60.0/24\nPersistentKeepalive = 25\n",
      wireguard::ClientConfigText(server, client, "192.0.2.1").value());

  // The reset brings the routes, MTU and keepalive back to their defaults. DNS is then set again,
  // and the expected text has no DNS line, where an unset one took the server's list.
  client.Settings = {};
  client.Settings.DNS = "";
  EXPECT_EQ(
      "[Interface]\nPrivateKey = CLIENTPRIV\nAddress = 10.8.0.2/32\n\n"
      "[Peer]\nPublicKey = SERVERPUB\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n"
      "PersistentKeepalive = 10\n",
      wireguard::ClientConfigText(server, client, "192.0.2.1").value());
}

}  // namespace
}  // namespace tunlark::database
