/*
 * Calls the handlers that list, create, delete, toggle and edit clients and their port forwards,
 * with commands answered by a fake runner. Adding a client through the fixture changes memory
 * only, so Saved() stays empty until a handler writes the database. Successful changes are
 * therefore checked by comparing the records with Saved(), and refusals by finding no saved
 * database, unchanged records or no recorded commands.
 */
#include <gtest/gtest.h>

#include "database/json.h"
#include "handler_fixture.h"
#include "records.h"

namespace tunlark::server {
namespace {

using testing::Records;

using database::Json;
using database::PortForward;
using testing::HandlerTest;

using ClientHandlers = HandlerTest;

TEST_F(ClientHandlers, ActionsRefuseOtherMethodsFirst) {
  // Pairs each handler with its path; the path also serves as the label when a case fails.
  static const struct {
    const char* path;
    HandlerFn handler;
  } cases[] = {
      {"/api/client/create", HandleCreateClient},
      {"/api/client/delete", HandleDeleteClient},
      {"/api/client/toggle", HandleToggleClient},
      {"/api/client/update", HandleUpdateClient},
      {"/api/client/portforward/add", HandleAddPortForward},
      {"/api/client/portforward/remove", HandleRemovePortForward},
      {"/api/client/portforward/update", HandleUpdatePortForward},
  };
  // The client exists and the query below carries usable fields, so a handler that looked at the
  // fields before the method would act on them or answer with something other than 405.
  AddClient("c1", "phone");
  for (const auto& c : cases) {
    // Fields that would otherwise be accepted, in the query string.
    auto req =
        Get(std::string(c.path) + "?id=c1&client_id=c1&server_id=s1&name=x&port=80&protocol=tcp");
    ExpectError(Call(c.handler, req), 405, "Method not allowed", c.path);
  }
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ClientHandlers, ListFiltersByServerInStoredOrder) {
  AddClient("c1", "a");
  // The second server is a copy of the first with another ID, which it must have before c2 is put
  // on it.
  Records(app.database).Servers.push_back(Records(app.database).Servers[0]);
  Records(app.database).Servers[1].ID = "s2";
  AddClient("c2", "b", "s2");
  AddClient("c3", "c");

  // Collects the IDs in the order of the reply, so the comparisons check order as well as content.
  auto ids = [&](const httplib::Request& req) {
    std::vector<std::string> out;
    for (const auto& c : Parse(Call(HandleClients, req))) out.push_back(c["id"]);
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"c1", "c2", "c3"}), ids(Get("/api/clients")));
  EXPECT_EQ((std::vector<std::string>{"c1", "c3"}), ids(Get("/api/clients?server_id=s1")));
  // The query string names s1 and the form body names s2; the reply lists the clients of s1, so
  // the query decides.
  EXPECT_EQ((std::vector<std::string>{"c1", "c3"}),
            ids(Post("/api/clients?server_id=s1", {{"server_id", "s2"}})));
  // No match gives an empty array and not null, so a caller can loop over the reply without a
  // special case.
  EXPECT_EQ("[]\n", Call(HandleClients, Get("/api/clients?server_id=none")).body);
  // A list entry must match the encoding that ToJson gives for the stored record.
  EXPECT_EQ(database::EncodeJson(database::ToJson(Records(app.database).Clients[0]), false),
            Parse(Call(HandleClients, Get("/api/clients?server_id=s1")))[0].dump());
}

TEST_F(ClientHandlers, CreateErrors) {
  ExpectError(Call(HandleCreateClient, Post("/api/client/create", {{"name", "phone"}})), 400,
              "Missing required fields");
  ExpectError(Call(HandleCreateClient, Post("/api/client/create", {{"server_id", "s1"}})), 400,
              "Missing required fields");
  // An unknown server is reported as a failed creation with status 500, unlike an unknown client,
  // which gets 404 in the other handlers.
  ExpectError(Call(HandleCreateClient,
                   Post("/api/client/create", {{"server_id", "nope"}, {"name", "phone"}})),
              500, "Failed to create client: server not found");
  runner.Fails({"wg", "genkey"}, 1);
  ExpectError(Call(HandleCreateClient,
                   Post("/api/client/create", {{"server_id", "s1"}, {"name", "phone"}})),
              500, "Failed to create client: exit status 1");
  EXPECT_TRUE(Records(app.database).Clients.empty());
  // The counter still stands at 2, so the failed attempts did not use up 10.8.0.2.
  EXPECT_EQ(2, Records(app.database).Servers[0].NextClientIP);
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ClientHandlers, CreateRepliesWithNewClientAndSaves) {
  // The answers end in a line break, as the output of the real wg tool does.
  runner.On({"wg", "genkey"}, {"PRIV\n", std::nullopt});
  runner.On({"wg", "pubkey"}, {"PUB\n", std::nullopt});
  Json client = Parse(Call(HandleCreateClient,
                           Post("/api/client/create", {{"server_id", "s1"}, {"name", "phone"}})));
  EXPECT_EQ(true, client["enabled"]);
  EXPECT_EQ("10.8.0.2", client["address"]);
  EXPECT_EQ("", client["comment"]);
  EXPECT_EQ(0, client["rx_bytes"]);
  // This zero time stands for a client that has not made a handshake yet.
  EXPECT_EQ("0001-01-01T00:00:00Z", client["last_handshake"]);
  EXPECT_EQ("", client["endpoint"]);
  // A client that never had a forward shows null here, whereas removing its last forward leaves an
  // empty array, as ForwardAddDescribeRemove checks.
  EXPECT_TRUE(client["port_forwards"].is_null());
  EXPECT_EQ(Records(app.database), Saved());
}

TEST_F(ClientHandlers, DeleteAnswersEmptyAndThenNotFound) {
  AddClient("c1", "phone");
  auto res = Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c1"}}));
  EXPECT_EQ(200, res.status);
  // Success is told by the status alone: there is no body and no content type, so this reply
  // cannot go through Parse.
  EXPECT_EQ("", res.body);
  EXPECT_FALSE(res.has_header("Content-Type"));
  EXPECT_TRUE(Records(app.database).Clients.empty());
  EXPECT_EQ(Records(app.database), Saved());

  // Repeating the request is an error, not a silent success, because the first one removed the
  // record.
  ExpectError(Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c1"}})), 404,
              "Client not found");
}

TEST_F(ClientHandlers, ToggleFlipsAndRestores) {
  AddClient("c1", "phone");
  // The reply carries the state after the flip, so the first call gives false and the second true.
  EXPECT_EQ(false,
            Parse(Call(HandleToggleClient, Post("/api/client/toggle", {{"id", "c1"}})))["enabled"]);
  EXPECT_EQ(Records(app.database), Saved());
  EXPECT_EQ(true,
            Parse(Call(HandleToggleClient, Post("/api/client/toggle", {{"id", "c1"}})))["enabled"]);
  ExpectError(Call(HandleToggleClient, Post("/api/client/toggle", {{"id", "c9"}})), 404,
              "Client not found");
  // A missing id is treated like an unknown one and gives 404, not 400.
  ExpectError(Call(HandleToggleClient, Post("/api/client/toggle", {})), 404, "Client not found");
}

TEST_F(ClientHandlers, UpdateKeepsEmptyNameAndAlwaysSetsComment) {
  AddClient("c1", "phone").Comment = "old";
  // An empty name is ignored, so a client cannot lose its name this way.
  Json kept =
      Parse(Call(HandleUpdateClient,
                 Post("/api/client/update", {{"id", "c1"}, {"name", ""}, {"comment", "new"}})));
  EXPECT_EQ("phone", kept["name"]);
  EXPECT_EQ("new", kept["comment"]);
  // No comment is sent here and the stored "new" is wiped. A caller that only wants to rename must
  // send the old comment along, unlike in the settings handler, where a field not sent keeps its
  // value.
  Json cleared = Parse(
      Call(HandleUpdateClient, Post("/api/client/update", {{"id", "c1"}, {"name", "tablet"}})));
  EXPECT_EQ("tablet", cleared["name"]);
  EXPECT_EQ("", cleared["comment"]);
  EXPECT_EQ(Records(app.database), Saved());
  // Name and comment exist only in the database, so changing them runs no command on the host.
  EXPECT_TRUE(runner.calls.empty());
  ExpectError(Call(HandleUpdateClient, Post("/api/client/update", {{"id", "c9"}, {"name", "x"}})),
              404, "Client not found");
}

TEST_F(ClientHandlers, PortForwardErrors) {
  // This single 80/tcp forward is what the duplicate and not-found cases below are measured
  // against.
  AddClient("c1", "phone").PortForwards = {PortForward{80, "tcp", ""}};
  // The first case has both a bad port and a bad protocol and expects the port error, which fixes
  // the order of the checks. A port must be digits alone, so " 80" and "8o" fail. Adding with
  // "TCP" is a 400, but removing with "TCP" is a 404, since removal just looks for an exact match.
  // Port and protocol identify a forward together: 80/udp is not found although 80/tcp exists.
  static const struct {
    HandlerFn handler;
    httplib::Params fields;
    int status;
    const char* message;
  } cases[] = {
      {HandleAddPortForward,
       {{"client_id", "c1"}, {"port", "abc"}, {"protocol", "icmp"}},
       400,
       "Invalid port"},
      {HandleAddPortForward,
       {{"client_id", "c1"}, {"port", " 80"}, {"protocol", "tcp"}},
       400,
       "Invalid port"},
      {HandleAddPortForward, {{"client_id", "c1"}, {"protocol", "tcp"}}, 400, "Invalid port"},
      {HandleAddPortForward,
       {{"client_id", "c1"}, {"port", "80"}, {"protocol", "TCP"}},
       400,
       "Protocol must be tcp, udp or both"},
      {HandleAddPortForward,
       {{"client_id", "c9"}, {"port", "80"}, {"protocol", "udp"}},
       404,
       "Client not found"},
      {HandleAddPortForward,
       {{"client_id", "c1"}, {"port", "80"}, {"protocol", "tcp"}},
       400,
       "порт 80/tcp уже используется"},
      {HandleRemovePortForward,
       {{"client_id", "c1"}, {"port", "8o"}, {"protocol", "tcp"}},
       400,
       "Invalid port"},
      {HandleRemovePortForward,
       {{"client_id", "c9"}, {"port", "80"}, {"protocol", "tcp"}},
       404,
       "Client not found"},
      {HandleRemovePortForward,
       {{"client_id", "c1"}, {"port", "81"}, {"protocol", "tcp"}},
       404,
       "проброс порта не найден"},
      {HandleRemovePortForward,
       {{"client_id", "c1"}, {"port", "80"}, {"protocol", "TCP"}},
       404,
       "проброс порта не найден"},
      {HandleUpdatePortForward,
       {{"client_id", "c1"}, {"port", ""}, {"protocol", "tcp"}},
       400,
       "Invalid port"},
      {HandleUpdatePortForward,
       {{"client_id", "c9"}, {"port", "80"}, {"protocol", "tcp"}},
       404,
       "Client not found"},
      {HandleUpdatePortForward,
       {{"client_id", "c1"}, {"port", "80"}, {"protocol", "udp"}},
       404,
       "проброс порта не найден"},
  };
  database::Database before = Records(app.database);
  for (const auto& c : cases) {
    // The handlers are called directly and all cases share one path, so the label is built from
    // the fields to tell them apart.
    std::string label = httplib::detail::params_to_query_str(c.fields);
    ExpectError(Call(c.handler, Post("/api/client/portforward", c.fields)), c.status, c.message,
                label);
  }
  // One comparison after the loop covers all the cases, since a change made by an earlier one
  // would still be there.
  EXPECT_EQ(before, Records(app.database));
  EXPECT_TRUE(runner.Commands("iptables").empty());
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ClientHandlers, AddRuleFailureChangesNothing) {
  AddClient("c1", "phone");
  // Makes the insertion of a firewall rule fail with exit status 2, which then appears as the
  // error text of the reply.
  runner.Fails({"iptables", "-I"}, 2);
  database::Database before = Records(app.database);
  ExpectError(
      Call(HandleAddPortForward, Post("/api/client/portforward/add",
                                      {{"client_id", "c1"}, {"port", "80"}, {"protocol", "tcp"}})),
      400, "exit status 2");
  // The forward must not be recorded when its rule could not be set, or the records would list a
  // port that the host does not forward.
  EXPECT_EQ(before, Records(app.database));
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ClientHandlers, ForwardAddDescribeRemove) {
  AddClient("c1", "phone");
  Json added = Parse(Call(
      HandleAddPortForward,
      Post("/api/client/portforward/add",
           {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "both"}, {"description", "web"}})));
  // "both" is kept as one entry and is not split into a tcp and a udp one, so later requests must
  // name it as "both" again.
  EXPECT_EQ(Json::parse(R"([{"port":8080,"protocol":"both","description":"web"}])"),
            added["port_forwards"]);
  EXPECT_EQ(Records(app.database), Saved());

  // Port and protocol select the entry and only its description changes.
  Json described = Parse(Call(
      HandleUpdatePortForward,
      Post(
          "/api/client/portforward/update",
          {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "both"}, {"description", "site"}})));
  EXPECT_EQ("site", described["port_forwards"][0]["description"]);
  EXPECT_EQ(Records(app.database), Saved());

  // Drops the commands recorded while adding, so the count below covers the removal alone.
  runner.calls.clear();
  Json removed = Parse(Call(HandleRemovePortForward,
                            Post("/api/client/portforward/remove",
                                 {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "both"}})));
  EXPECT_EQ(Json::array(), removed["port_forwards"]);
  // Removing the one "both" entry takes four iptables commands.
  EXPECT_EQ(4u, runner.Commands("iptables").size());
  EXPECT_EQ(Records(app.database), Saved());
}

}  // namespace
}  // namespace tunlark::server
