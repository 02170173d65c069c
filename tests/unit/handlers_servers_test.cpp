/*
 * Checks the handlers that list, create, update, delete and toggle servers. Each test compares up
 * to four things: the answer, the records in memory, the saved database and the commands given to
 * a fake runner, which records them and returns prepared output. The fixture fills the records
 * without saving them, so Saved() stays empty until a handler writes, and a refused or failed
 * request can be shown to have written nothing. The rule behind most tests is that a failure
 * leaves the records as they were.
 */
#include <gtest/gtest.h>

#include "database/json.h"
#include "database/store.h"
#include "handler_fixture.h"
#include "platform/files.h"
#include "records.h"
#include "server/app.h"
#include "server/handlers.h"
#include "wireguard/portforward.h"

namespace tunlark::server {
namespace {

using testing::Records;

using database::Client;
using database::Json;
using database::Server;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;

// An App on a fake host with two enabled servers, s1 (wg0, 10.8.0.1/24,
// port 51820) and s2 (wg1, 10.9.0.1/24, port 51821), each with its file.
// `wg` hands out PRIV/PUB, the default interface is eth0.
class ServerHandlers : public testing::HandlerFixture {
 protected:
  ServerHandlers() {
    runner.On({"wg", "genkey"}, FakeRunner::Answer{"PRIV\n", std::nullopt});
    runner.On({"wg", "pubkey"}, FakeRunner::Answer{"PUB\n", std::nullopt});
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    // Answers that IP forwarding is already on.
    runner.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
    AddServer("s1", "wg0", "10.8.0.1/24", 51820);
    AddServer("s2", "wg1", "10.9.0.1/24", 51821);
  }

  void AddServer(std::string id, std::string iface, std::string address, int64_t port) {
    Server server = testing::TestServer(std::move(id), std::move(iface), std::move(address));
    server.Name = "name-" + server.ID;
    server.PrivateKey = "PRIV-" + server.ID;
    server.PublicKey = "PUB-" + server.ID;
    server.ListenPort = port;
    server.DNS = "1.1.1.1";
    // A delete fails when this file is missing, so each server gets one. Its contents do not
    // matter here, since an update writes the file anew.
    EXPECT_TRUE(platform::WriteFile(host.paths.InterfaceConfig(server.Interface), "x", 0600));
    Records(app.database).Servers.push_back(server);
  }

  Client& AddClient(std::string id, std::string server_id, int64_t forward_port = 0) {
    Client client =
        testing::TestClient(std::move(id), std::move(server_id),
                            "10.8.0." + std::to_string(Records(app.database).Clients.size() + 2));
    if (forward_port != 0) client.PortForwards.push_back({forward_port, "tcp", ""});
    Records(app.database).Clients.push_back(client);
    return Records(app.database).Clients.back();
  }
};

TEST_F(ServerHandlers, ActionsRefuseOtherMethods) {
  static const struct {
    const char* path;
    HandlerFn handler;
  } cases[] = {
      {"/api/server/create", HandleCreateServer},
      {"/api/server/update", HandleUpdateServer},
      {"/api/server/delete", HandleDeleteServer},
      {"/api/server/toggle", HandleToggleServer},
  };
  const auto before = Records(app.database);
  for (const auto& c : cases) {
    // The query carries an existing id and all the fields, so the method is the only ground for
    // refusal.
    auto req = Get(std::string(c.path) + "?id=s1&name=x&address=10.20.0.1&port=1");
    req.path = c.path;
    ExpectError(Call(c.handler, req), 405, "Method not allowed", c.path);
  }
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(before, Records(app.database));
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ServerHandlers, ListAnswersEveryServerInOrderAndEmptyAsArray) {
  // The list is not restricted to GET.
  auto list = Parse(Call(HandleServers, Post("/api/servers", {})));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(database::ToJson(Records(app.database).Servers[0]), list[0]);
  EXPECT_EQ("s2", list[1]["id"]);

  // A list can be null as well as empty, and clients must see an array in both cases.
  Records(app.database).Servers.SetNull();
  EXPECT_EQ("[]\n", Call(HandleServers, Get("/api/servers")).body);
}

TEST_F(ServerHandlers, CreateErrors) {
  static const struct {
    httplib::Params fields;
    int status;
    const char* body;
  } cases[] = {
      {{}, 400, "Missing required fields"},
      {{{"address", "10.20.0.1"}, {"port", "1"}}, 400, "Missing required fields"},
      {{{"name", "a"}, {"port", "1"}}, 400, "Missing required fields"},
      {{{"name", "a"}, {"address", "10.20.0.1"}}, 400, "Missing required fields"},
      {{{"name", "a"}, {"address", "10.20.0.1"}, {"port", "1"}, {"dns", "8.8.8.8\n"}},
       400,
       "Missing required fields"},
      {{{"name", "a"}, {"address", "10.20.0.1"}, {"port", "1"}, {"dns", "8.8.8.8\r"}},
       400,
       "Missing required fields"},
      {{{"name", "a"}, {"address", "10.20.0.1"}, {"port", "abc"}}, 400, "Invalid port"},
      {{{"name", "a"}, {"address", "10.20.0.1"}, {"port", " 1"}}, 400, "Invalid port"},
      {{{"name", "a"}, {"address", "10.20.0.1"}, {"port", "99999999999999999999"}},
       400,
       "Invalid port"},
      {{{"name", "a"}, {"address", "10.20.0.1/16"}, {"port", "1"}}, 400, "подсеть должна быть /24"},
      {{{"name", "a"}, {"address", "10.8.5.1"}, {"port", "1"}}, 400, "подсеть уже используется"},
      {{{"name", "a"}, {"address", "10.20.0.1"}, {"port", "51821"}},
       400,
       "порт 51821 уже используется"},
  };
  const auto before = Records(app.database);
  for (const auto& c : cases) {
    std::string label = httplib::detail::params_to_query_str(c.fields);
    ExpectError(Call(HandleCreateServer, Post("/api/server/create", c.fields)), c.status, c.body,
                label);
  }
  // All checks come before the first command, so a bad request does not even generate keys.
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(before, Records(app.database));
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ServerHandlers, CreateFailureAnswers500AndChangesNothing) {
  // The start is a late step, reached after the keys have been made, so this shows that the work
  // done before it leaves no record.
  runner.Fails({"wg-quick", "up"}, 1, "boom\n");
  const auto before = Records(app.database);
  auto res = Call(
      HandleCreateServer,
      Post("/api/server/create", {{"name", "new"}, {"address", "10.20.0.1"}, {"port", "51999"}}));
  ExpectError(res, 500,
              "Failed to create server: failed to start interface: exit status 1, output: boom\n",
              "start fails");
  EXPECT_EQ(before, Records(app.database));
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ServerHandlers, CreateAddsMaskAndAppendsTheNewServer) {
  // The lowest free name: wg0 and wg1 are taken.
  auto res =
      Call(HandleCreateServer,
           Post("/api/server/create",
                {{"name", "home"}, {"address", "10.20.0.1"}, {"port", "51999"}, {"dns", ""}}));
  auto json = Parse(res);
  ASSERT_EQ(3u, Records(app.database).Servers.size());
  // The new server goes to the end; the positions of the others do not change.
  const Server& server = Records(app.database).Servers[2];
  EXPECT_EQ(database::ToJson(server), json);
  EXPECT_EQ("home", server.Name);
  // An address without a mask gets /24.
  EXPECT_EQ("10.20.0.1/24", server.Address);
  EXPECT_EQ(51999, server.ListenPort);
  EXPECT_EQ("", server.DNS);
  EXPECT_EQ("wg2", server.Interface);
  EXPECT_TRUE(server.Enabled);
  // Looks at the wg-quick commands alone, since creating a server runs others, such as those for
  // the keys.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"wg-quick", "up", "wg2"}}),
            runner.Commands("wg-quick"));
  ASSERT_TRUE(Saved().has_value());
  EXPECT_EQ(Records(app.database).Servers, Saved()->Servers);
}

TEST_F(ServerHandlers, CreateKeepsAnAddressWithAMaskAsGiven) {
  auto res = Call(
      HandleCreateServer,
      Post("/api/server/create",
           {{"name", "home"}, {"address", "10.20.0.7/24"}, {"port", "51999"}, {"dns", "9.9.9.9"}}));
  auto json = Parse(res);
  // The host part is kept: .7 is not turned into .1 or .0.
  EXPECT_EQ("10.20.0.7/24", json["address"]);
  EXPECT_EQ(51999, json["listen_port"]);
  EXPECT_EQ("9.9.9.9", json["dns"]);
}

TEST_F(ServerHandlers, NoServerWithThatIdIs404) {
  static const struct {
    const char* path;
    HandlerFn handler;
  } cases[] = {
      {"/api/server/update", HandleUpdateServer},
      {"/api/server/delete", HandleDeleteServer},
      {"/api/server/toggle", HandleToggleServer},
  };
  const auto before = Records(app.database);
  for (const auto& c : cases) {
    ExpectError(Call(c.handler, Post(c.path, {{"id", "nope"}, {"name", "x"}})), 404,
                "Server not found", c.path);
    // A request without an id gets the same 404 as an unknown id, not a 400.
    ExpectError(Call(c.handler, Post(c.path, {})), 404, "Server not found", c.path);
  }
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(before, Records(app.database));
}

TEST_F(ServerHandlers, UpdateChangesOnlyWhatIsGivenAndUsable) {
  // The rows run in order on the same server, so each expects what the earlier ones left: the port
  // stays 51900 from the second row on. In the fourth row empty fields mean no change, so this
  // request cannot clear the DNS.
  static const struct {
    httplib::Params fields;
    const char* name;
    int64_t port;
    const char* dns;
  } cases[] = {
      {{{"id", "s1"}, {"name", "renamed"}}, "renamed", 51820, "1.1.1.1"},
      {{{"id", "s1"}, {"port", "51900"}}, "renamed", 51900, "1.1.1.1"},
      {{{"id", "s1"}, {"port", "51900"}}, "renamed", 51900, "1.1.1.1"},  // its own port
      {{{"id", "s1"}, {"name", ""}, {"port", ""}, {"dns", ""}}, "renamed", 51900, "1.1.1.1"},
      {{{"id", "s1"}, {"dns", "8.8.8.8, 8.8.4.4"}}, "renamed", 51900, "8.8.8.8, 8.8.4.4"},
  };
  for (const auto& c : cases) {
    std::string label = httplib::detail::params_to_query_str(c.fields);
    auto json = Parse(Call(HandleUpdateServer, Post("/api/server/update", c.fields)));
    const Server& server = Records(app.database).Servers[0];
    EXPECT_EQ(database::ToJson(server), json) << label;
    EXPECT_EQ(c.name, server.Name) << label;
    EXPECT_EQ(c.port, server.ListenPort) << label;
    EXPECT_EQ(c.dns, server.DNS) << label;
    ASSERT_TRUE(Saved().has_value()) << label;
    EXPECT_EQ(Records(app.database).Servers, Saved()->Servers) << label;
  }
  // The file follows the record; the running interface is left alone.
  auto file = platform::ReadFile(host.paths.InterfaceConfig("wg0"));
  EXPECT_TRUE(file && file->find("ListenPort = 51900\n") != std::string::npos);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(ServerHandlers, UpdateRefusesThePortOfAnotherServer) {
  const auto before = Records(app.database);
  // The new name is valid but must not be applied when the port is refused, so all fields are
  // checked before any is changed.
  ExpectError(Call(HandleUpdateServer,
                   Post("/api/server/update", {{"id", "s1"}, {"name", "x"}, {"port", "51821"}})),
              400, "порт 51821 уже используется", "taken port");
  EXPECT_EQ(before, Records(app.database));
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ServerHandlers, DeleteRemovesServerClientsAndTheirForwardRules) {
  // Clients of the two servers alternate, so a removal by position would be noticed, and so would
  // a change in the order of those that stay.
  AddClient("a", "s1", 8080);
  AddClient("b", "s2", 9090);
  AddClient("c", "s1");
  AddClient("d", "s2");

  // The rules that the deletion of a's forward runs.
  FakeRunner reference;
  // Needs the same answer as the main runner, because the interface name becomes part of the rules
  // compared below.
  reference.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
  // A copy with its own runner keeps these commands out of the list under test. It has to run
  // before the delete, while the client's record still exists.
  platform::Host ref_host = host;
  ref_host.runner = &reference;
  wireguard::RemoveAllPortForwardRules(ref_host, Records(app.database).Clients[0]);
  // Without this, two empty lists would compare equal below and prove nothing.
  ASSERT_FALSE(reference.Commands("iptables").empty());

  auto res = Call(HandleDeleteServer, Post("/api/server/delete", {{"id", "s1"}}));
  EXPECT_EQ(200, res.status);
  EXPECT_EQ("", res.body);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"wg-quick", "down", "wg0"}}),
            runner.Commands("wg-quick"));
  // Client a has the only forward on s1, so any further iptables command would mean that the
  // forward of b was touched.
  EXPECT_EQ(reference.Commands("iptables"), runner.Commands("iptables"));
  EXPECT_FALSE(platform::Exists(host.paths.InterfaceConfig("wg0")));

  ASSERT_EQ(1u, Records(app.database).Servers.size());
  EXPECT_EQ("s2", Records(app.database).Servers[0].ID);
  ASSERT_EQ(2u, Records(app.database).Clients.size());
  EXPECT_EQ("b", Records(app.database).Clients[0].ID);
  EXPECT_EQ("d", Records(app.database).Clients[1].ID);
  ASSERT_TRUE(Saved().has_value());
  EXPECT_EQ(Records(app.database), *Saved());
}

TEST_F(ServerHandlers, DeletingTheLastClientsLeavesANullClientList) {
  AddClient("a", "s1");
  EXPECT_EQ(200, Call(HandleDeleteServer, Post("/api/server/delete", {{"id", "s1"}})).status);
  // Removing the last client leaves null and not an empty list, and the difference survives saving
  // and loading.
  EXPECT_TRUE(Records(app.database).Clients.null());
  ASSERT_TRUE(Saved().has_value());
  EXPECT_TRUE(Saved()->Clients.null());
}

TEST_F(ServerHandlers, DeleteWithoutFileKeepsEverything) {
  AddClient("a", "s1", 8080);
  // Makes the delete fail. The forward of client a shows that its rules are not removed when the
  // server stays.
  ASSERT_TRUE(platform::RemoveFile(host.paths.InterfaceConfig("wg0")));
  const auto before = Records(app.database);
  ExpectError(Call(HandleDeleteServer, Post("/api/server/delete", {{"id", "s1"}})), 500,
              "Failed to delete server", "missing file");
  EXPECT_EQ(before, Records(app.database));
  EXPECT_TRUE(runner.Commands("iptables").empty());
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ServerHandlers, ToggleTwiceReturnsToTheFirstState) {
  auto off = Parse(Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}})));
  EXPECT_EQ(false, off["enabled"]);
  // Each toggle saves at once, so the file is checked after both steps and not only at the end.
  EXPECT_FALSE(Saved()->Servers[0].Enabled);
  auto on = Parse(Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}})));
  EXPECT_EQ(true, on["enabled"]);
  EXPECT_TRUE(Saved()->Servers[0].Enabled);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"wg-quick", "down", "wg0"},
                                                   {"wg-quick", "up", "wg0"}}),
            runner.Commands("wg-quick"));
}

TEST_F(ServerHandlers, ToggleFailureAnswers500AndKeepsTheState) {
  // No output is given, so the message ends after the exit status, unlike the one for a failed
  // create above.
  runner.Fails({"wg-quick", "down"}, 1);
  ExpectError(Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}})), 500,
              "Failed to toggle server: exit status 1", "down fails");
  // The flag follows the command: as the interface did not go down, the record must still say that
  // it is up.
  EXPECT_TRUE(Records(app.database).Servers[0].Enabled);
  EXPECT_FALSE(Saved().has_value());
}

}  // namespace
}  // namespace tunlark::server
