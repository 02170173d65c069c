/*
 * Sends form posts and queries to the client settings handlers and checks what each request leaves
 * behind. An update can show up in several places: the JSON reply, the in-memory records, the side
 * store, the server's interface file and the commands the fake runner recorded. The tests compare
 * these with each other, so a change that updates one place and forgets another fails here. Later
 * tests follow the settings into access rules, client deletion, the downloaded config and a backup
 * with its restore.
 */
#include <gtest/gtest.h>

#include "database/client_policy.h"
#include "database/client_settings.h"
#include "handler_fixture.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "records.h"

namespace tunlark::server {
namespace {

using database::Json;
using testing::Records;
using Commands = std::vector<std::vector<std::string>>;

class ClientSettingsHandlerTest : public testing::HandlerTest {
 protected:
  // ASSERT_TRUE returns from the enclosing function and so cannot be used in a constructor, hence
  // EXPECT_TRUE. c1 has to be added first, because tests reach it as Clients[0] and expect it to
  // hold 10.8.0.2.
  ClientSettingsHandlerTest() {
    auto side = database::SideStore::Open(host.paths.SideStoreFile());
    EXPECT_TRUE(side.has_value());
    app.side = std::move(*side);
    AddClient("c1", "router");
    AddClient("c2", "phone");
  }

  // Hands back the raw response, so a caller can pass it to Parse for a success or to ExpectError
  // for a refusal.
  httplib::Response Update(const httplib::Params& fields) {
    return Call(HandleUpdateClientSettings, Post("/api/client/settings/update", fields));
  }
  Json Read(const std::string& id) {
    return Parse(Call(HandleClientSettings, Get("/api/client/settings?id=" + id)));
  }
  // What a start would read back from tunlark.db.
  database::ClientSettings Stored(const std::string& id) {
    // The settings are attached to a copy, which leaves the live records alone and lets a test
    // compare memory with the store. The id must belong to a client still in the live records, as
    // the copy is searched for it.
    database::Database copy = Records(app.database);
    EXPECT_TRUE(database::AttachClientSettings(*app.side, copy));
    return database::FindClient(copy, id)->Settings;
  }
  std::string ServerFile() {
    // An unreadable file turns into a text that holds no peer block, so a search for one fails as
    // a normal expectation.
    return platform::ReadFile(host.paths.InterfaceConfig("wg0")).value_or("<missing>");
  }
};

TEST_F(ClientSettingsHandlerTest, ReadAnswersDefaultsAndUnknownClients) {
  // Unset numbers come back as null, but an unset dns is an empty string and unset lists are empty
  // arrays. vpn_network is in the answer although no update here sends it.
  EXPECT_EQ(Json::parse(R"({"client_id":"c1","routes":[],"dns":"","mtu":null,"keepalive":null,
                            "networks":[],"vpn_network":"10.8.0.0/24"})"),
            Read("c1"));
  ExpectError(Call(HandleClientSettings, Get("/api/client/settings?id=nope")), 404,
              "Client not found");
  // The id is a known one, so the method alone causes this refusal.
  ExpectError(Call(HandleUpdateClientSettings, Get("/api/client/settings/update?id=c1")), 405,
              "Method not allowed");
  ExpectError(Update({{"id", "nope"}, {"mtu", "1400"}}), 404, "Client not found");
}

TEST_F(ClientSettingsHandlerTest, FieldsNotSentKeepTheirValueAndEmptyOnesClear) {
  Json set = Parse(Update({{"id", "c1"},
                           {"routes", "10.8.0.0/24"},
                           {"dns", "none"},
                           {"mtu", "1380"},
                           {"keepalive", "25"},
                           {"networks", "192.168.50.0/24"}}));
  EXPECT_EQ(Json::parse(R"({"client_id":"c1","routes":["10.8.0.0/24"],"dns":"none","mtu":1380,
                            "keepalive":25,"networks":["192.168.50.0/24"],
                            "vpn_network":"10.8.0.0/24"})"),
            set);
  EXPECT_EQ(set, Read("c1"));
  // Memory and side store must agree after an update, or the settings would change at the next
  // start.
  EXPECT_EQ(Records(app.database).Clients[0].Settings, Stored("c1"));

  Json changed = Parse(Update({{"id", "c1"}, {"dns", ""}, {"mtu", ""}}));
  EXPECT_EQ("", changed["dns"]);
  EXPECT_TRUE(changed["mtu"].is_null());
  EXPECT_EQ(25, changed["keepalive"]);
  EXPECT_EQ(Json::array({"10.8.0.0/24"}), changed["routes"]);

  // dns and mtu are already clear, so emptying these three leaves no setting at all.
  Parse(Update({{"id", "c1"}, {"routes", ""}, {"keepalive", ""}, {"networks", ""}}));
  EXPECT_TRUE(Stored("c1").Empty());
  // db.json never carries the settings.
  EXPECT_EQ(std::string::npos,
            platform::ReadFile(host.paths.DatabaseFile()).value_or("").find("192.168.50.0/24"));
}

TEST_F(ClientSettingsHandlerTest, EveryFieldIsCheckedBeforeAnythingIsStored) {
  struct Case {
    httplib::Params fields;
    std::string error;
  } cases[] = {
      {{{"routes", "10.8.0.0/24"}, {"mtu", "1279"}},
       "Invalid mtu: a whole number from 1280 to 1500, or empty for none"},
      {{{"mtu", "1400"}, {"keepalive", "0"}},
       "Invalid keepalive: a whole number from 1 to 65535, or empty for none"},
      {{{"keepalive", "25s"}},
       "Invalid keepalive: a whole number from 1 to 65535, or empty for none"},
      {{{"mtu", "1400"}, {"routes", "10.8.0.1/24"}},
       "Invalid routes: 10.8.0.1/24 is not written as a network, use 10.8.0.0/24"},
      {{{"dns", "1.1.1.1\nPostUp = evil"}},
       "Invalid dns: 1.1.1.1\\x0aPostUp = evil is not an IP address or a domain"},
      {{{"mtu", "1400"}, {"networks", "10.8.0.0/16"}},
       "Invalid networks: 10.8.0.0/16 overlaps the subnet 10.8.0.0/24 of server \"office\""},
  };
  // Each case is taken by value, so adding the id changes the copy and not the table. The expected
  // error doubles as the label that tells which case failed.
  for (auto c : cases) {
    c.fields.emplace("id", "c1");
    ExpectError(Update(c.fields), 400, c.error, c.error);
  }
  // Several cases pair a valid field with a bad one, such as mtu 1400 with keepalive 0. An empty
  // store shows that the valid half was not kept either.
  EXPECT_TRUE(Stored("c1").Empty());
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(ClientSettingsHandlerTest, NetworksFollowOnTheHostAndInTheServerFile) {
  Parse(Update({{"id", "c1"}, {"networks", "192.168.50.0/24"}}));
  EXPECT_EQ((Commands{{"ip", "-4", "route", "show", "exact", "192.168.50.0/24"},
                      {"wg", "set", "wg0", "peer", "PUB-c1", "allowed-ips",
                       "10.8.0.2/32,192.168.50.0/24"},
                      {"ip", "-4", "route", "add", "192.168.50.0/24", "dev", "wg0"}}),
            runner.Commands());
  EXPECT_NE(std::string::npos,
            ServerFile().find("PublicKey = PUB-c1\nAllowedIPs = 10.8.0.2/32, 192.168.50.0/24\n"));

  // Another client may not take an overlapping network.
  ExpectError(Update({{"id", "c2"}, {"networks", "192.168.50.128/25"}}), 400,
              "Invalid networks: 192.168.50.128/25 overlaps 192.168.50.0/24, a network behind "
              "client \"router\"");
  // Nor may a new server take it as its subnet.
  ExpectError(
      Call(HandleCreateServer,
           Post("/api/server/create",
                {{"name", "lan"}, {"address", "192.168.50.1"}, {"port", "51821"}, {"dns", ""}})),
      400, "подсеть уже используется");

  // Settings other than networks change nothing on the host.
  runner.calls.clear();
  Parse(Update({{"id", "c1"}, {"mtu", "1400"}, {"routes", "10.8.0.0/24"}}));
  EXPECT_TRUE(runner.calls.empty());

  // The runner's list is still empty here, so the commands below belong to this update alone.
  // Taking a network away needs no route query: the peer's list shrinks to its own address and the
  // route is deleted.
  Parse(Update({{"id", "c1"}, {"networks", ""}}));
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "PUB-c1", "allowed-ips", "10.8.0.2/32"},
                      {"ip", "-4", "route", "del", "192.168.50.0/24", "dev", "wg0"}}),
            runner.Commands());
  // The line break right after /32 is part of the match, so a network left behind in the list
  // would make it fail.
  EXPECT_NE(std::string::npos, ServerFile().find("PublicKey = PUB-c1\nAllowedIPs = 10.8.0.2/32\n"));
}

TEST_F(ClientSettingsHandlerTest, NetworkTheHostRoutesElsewhereIsRefused) {
  // Both networks already have a route on the fake host, one through eth0 and one through the
  // server's own wg0. Only the device in the answer separates the refused case from the accepted
  // one.
  runner.On({"ip", "-4", "route", "show", "exact", "192.0.2.0/24"},
            testing::FakeRunner::Answer{"192.0.2.0/24 dev eth0 proto kernel scope link src "
                                        "192.0.2.1 \n",
                                        std::nullopt});
  runner.On({"ip", "-4", "route", "show", "exact", "192.168.50.0/24"},
            testing::FakeRunner::Answer{"192.168.50.0/24 dev wg0 scope link \n", std::nullopt});
  // The first network would be accepted by itself, but the second is routed through eth0, so the
  // whole update is refused and neither is stored.
  ExpectError(Update({{"id", "c1"}, {"networks", "192.168.50.0/24 192.0.2.0/24"}}), 400,
              "Invalid networks: 192.0.2.0/24 is already routed on this host (dev eth0)");
  EXPECT_TRUE(Stored("c1").Empty());
  // A route that this server's interface holds already is its own.
  Parse(Update({{"id", "c1"}, {"networks", "192.168.50.0/24"}}));
}

TEST_F(ClientSettingsHandlerTest, AccessRulesOfTheClientFollowItsNetworks) {
  ASSERT_TRUE(
      database::SaveAccessRules(*app.side, "c1", *database::ParseAccessRules("198.51.100.0/24")));
  // Without a DNS line the client gets no DNS exception either.
  Parse(Update({{"id", "c1"}, {"networks", "192.168.50.0/24"}, {"dns", "none"}}));
  // Keeps just the rules that name the network behind the client, leaving out those for other
  // addresses.
  Commands lan_rules;
  for (const auto& c : runner.Commands("iptables")) {
    if (std::find(c.begin(), c.end(), "192.168.50.0/24") != c.end()) lan_rules.push_back(c);
  }
  EXPECT_EQ(
      (Commands{{"iptables", "-A", "tunlark-wg0-new", "-s", "192.168.50.0/24", "-m", "state",
                 "--state", "ESTABLISHED,RELATED", "-j", "RETURN"},
                {"iptables", "-A", "tunlark-wg0-new", "-s", "192.168.50.0/24", "-d",
                 "198.51.100.0/24", "-j", "RETURN"},
                {"iptables", "-A", "tunlark-wg0-new", "-s", "192.168.50.0/24", "-j", "DROP"}}),
      lan_rules);
}

TEST_F(ClientSettingsHandlerTest, DisabledClientGetsOnlyItsFileAndDeletingForgetsTheRow) {
  // Set directly in the records, so no toggle request adds commands to the runner's list.
  Records(app.database).Clients[0].Enabled = false;
  Parse(Update({{"id", "c1"}, {"networks", "192.168.50.0/24"}, {"mtu", "1400"}}));
  // The route query still runs for a disabled client, but neither its peer nor a route is set up.
  EXPECT_EQ((Commands{{"ip", "-4", "route", "show", "exact", "192.168.50.0/24"}}),
            runner.Commands());
  EXPECT_EQ(std::string::npos, ServerFile().find("PUB-c1"));

  Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c1"}}));
  // A client with the same ID and default settings is put back, so a row that outlived the
  // deletion would be attached to it again and show up in Stored.
  database::Client returned;
  returned.ID = "c1";
  Records(app.database).Clients.push_back(returned);
  EXPECT_TRUE(Stored("c1").Empty());
}

TEST_F(ClientSettingsHandlerTest, DownloadUsesTheSettings) {
  Parse(Update({{"id", "c1"}, {"routes", "10.8.0.0/24"}, {"mtu", "1380"}}));
  auto res = Call(HandleDownloadConfig, Get("/api/client/download?id=c1"));
  EXPECT_EQ(200, res.status);
  // No dns was set, so the usual DNS line stays and the MTU line follows it directly. The routes
  // setting decides the client's AllowedIPs.
  EXPECT_NE(std::string::npos, res.body.find("DNS = 8.8.8.8, 1.1.1.1\nMTU = 1380\n"));
  EXPECT_NE(std::string::npos, res.body.find("AllowedIPs = 10.8.0.0/24\n"));
}

TEST_F(ClientSettingsHandlerTest, RestoreBringsTheSettingsBackToTheHost) {
  // A restore takes only keys that are base64 of 32 bytes.
  auto key = [](char fill) { return platform::Base64(std::string(32, fill)); };
  Records(app.database).Servers[0].PrivateKey = key('s');
  Records(app.database).Servers[0].PublicKey = key('S');
  // The second character of the ID gives each client its own keys: c1 gets '1' for the private key
  // and '1' + 10, which is ';', for the public one. The last check looks for key(';').
  for (auto& client : Records(app.database).Clients) {
    client.PrivateKey = key(client.ID[1]);
    client.PublicKey = key(static_cast<char>(client.ID[1] + 10));
  }
  app.config = {"8080", "0.0.0.0", "admin", "password"};
  // The keys and the config were set in memory only, so both are written out before the backup is
  // made.
  ASSERT_TRUE(database::SaveConfig(host.paths, app.config));
  ASSERT_TRUE(database::SaveDatabase(host.paths, Records(app.database)));
  Parse(Update({{"id", "c1"}, {"networks", "192.168.50.0/24"}, {"mtu", "1400"}}));
  auto backup = Call(HandleBackup, Get("/api/backup"));
  ASSERT_EQ(200, backup.status);
  // Cleared after the backup was taken, so whatever the checks below find can only have come from
  // the restore.
  Parse(Update({{"id", "c1"}, {"networks", ""}, {"mtu", ""}}));

  auto req = Post("/api/restore", {});
  // The backup's body goes back unchanged as JSON in place of form fields.
  req.body = backup.body;
  req.set_header("Content-Type", "application/json");
  Parse(Call(HandleRestore, req));
  EXPECT_EQ(std::vector<std::string>{"192.168.50.0/24"},
            Records(app.database).Clients[0].Settings.Networks);
  EXPECT_EQ(1400, Read("c1")["mtu"]);
  EXPECT_NE(std::string::npos, ServerFile().find("PublicKey = " + key(';') +
                                                 "\nAllowedIPs = 10.8.0.2/32, 192.168.50.0/24\n"));
}

}  // namespace
}  // namespace tunlark::server
