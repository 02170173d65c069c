/*
 * Tests that the client list reply, which is kept in encoded form between requests, still matches
 * the database after each action that changes it. List gets the reply through HandleClients, Fresh
 * builds the expected text anew from the records, and the tests compare the two. A kept encoding
 * is replaced after a save or after MarkChanged on the database guard. The last test uses a
 * ClientListCache of its own to see which results are shared.
 */
#include "server/list_cache.h"

#include <gtest/gtest.h>

#include "database/json.h"
#include "handler_fixture.h"
#include "platform/files.h"

namespace tunlark::server {
namespace {

using database::Json;
using testing::HandlerTest;

class ListCacheTest : public HandlerTest {
 protected:
  // Refers to the app's own records. A change made through it neither saves nor marks anything, so
  // on its own it leaves the kept lists as they were.
  database::Database& db = testing::Records(app.database);

  ListCacheTest() {
    runner.On({"wg", "genkey"}, {"NEWPRIV\n", std::nullopt});
    runner.On({"wg", "pubkey"}, {"NEWPUB\n", std::nullopt});
    AddClient("c1", "phone").PortForwards.push_back({8080, "tcp", "web"});
    AddClient("c2", "laptop");
    // The second server is a copy of the first with its own ID and interface, so that lists can be
    // asked for by server and s2 can be deleted without touching s1.
    db.Servers.push_back(db.Servers[0]);
    db.Servers[1].ID = "s2";
    db.Servers[1].Interface = "wg1";
    AddClient("c3", "guest", "s2");
    // A server's deletion removes its file.
    EXPECT_TRUE(platform::WriteFile(host.paths.InterfaceConfig("wg1"), "[Interface]\n", 0600));
  }

  // The list reply as the tree encoder writes it from the database now.
  std::string Fresh(const std::string& server_id) {
    auto list = Json::array();
    for (const auto& c : db.Clients) {
      // An empty server_id selects all clients, as a request without the parameter does.
      if (server_id.empty() || c.ServerID == server_id) list.push_back(database::ToJson(c));
    }
    return database::EncodeJson(list, false) + "\n";
  }

  std::string List(const std::string& server_id) {
    std::string target = "/api/clients";
    if (!server_id.empty()) target += "?server_id=" + server_id;
    return Call(HandleClients, Get(target)).body;
  }
};

TEST_F(ListCacheTest, EveryActionIsSeenByTheNextList) {
  // The cases run in turn on one database, so their order matters: c1's 8080/tcp forward must be
  // updated before it is removed, and c3 needs its server until the forward is added.
  static const struct {
    const char* label;
    HandlerFn handler;
    const char* path;
    httplib::Params fields;
  } cases[] = {
      {"create", HandleCreateClient, "/api/client/create", {{"server_id", "s1"}, {"name", "new"}}},
      {"delete", HandleDeleteClient, "/api/client/delete", {{"id", "c2"}}},
      {"toggle", HandleToggleClient, "/api/client/toggle", {{"id", "c1"}}},
      {"update", HandleUpdateClient, "/api/client/update", {{"id", "c1"}, {"comment", "<b>"}}},
      {"add forward",
       HandleAddPortForward,
       "/api/client/portforward/add",
       {{"client_id", "c3"}, {"port", "22"}, {"protocol", "both"}}},
      {"update forward",
       HandleUpdatePortForward,
       "/api/client/portforward/update",
       {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "tcp"}, {"description", "new"}}},
      {"remove forward",
       HandleRemovePortForward,
       "/api/client/portforward/remove",
       {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "tcp"}}},
      {"delete server", HandleDeleteServer, "/api/server/delete", {{"id", "s2"}}},
      {"statistics", HandleStats, "/api/stats", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Counters that only a statistics pass reads.
    runner.On({"wg", "show", "wg0", "dump"},
              {"PRIV\tPUB\t51820\toff\nPUB-c1\t(none)\t198.51.100.7:4000\t10.8.0.2/32\t"
               "1766300000\t1024\t2048\t0\n",
               std::nullopt});
    // Fills the cache for the full list and for both servers before the action. Without this there
    // would be no old encoding that could wrongly be served afterwards.
    for (const char* id : {"", "s1", "s2"}) ASSERT_EQ(Fresh(id), List(id)) << "before";
    const std::string before = List("");

    auto res = Call(c.handler, Post(c.path, c.fields));
    ASSERT_EQ(200, res.status) << res.body;
    for (const char* id : {"", "s1", "s2"}) EXPECT_EQ(Fresh(id), List(id)) << id;
    // Proves that the action did change the list; otherwise a stale reply would pass the
    // comparison above.
    EXPECT_NE(before, List(""));
  }
}

TEST_F(ListCacheTest, ListIsEncodedOnceUntilTheNextSave) {
  const std::string first = List("s1");
  // A change that no save follows is not seen: the reply comes from the
  // encoding of the first request.
  db.Clients[0].Name = "renamed";
  EXPECT_EQ(first, List("s1"));
  // Fresh sees the new name and the reply doesn't, which shows that the reply was not encoded
  // again.
  EXPECT_NE(Fresh("s1"), List("s1"));
  // The guard is a temporary that ends with this statement, so it is no longer held when List runs
  // below.
  ASSERT_TRUE(app.Save(database::DatabaseGuard(app.database)));
  EXPECT_EQ(Fresh("s1"), List("s1"));
  EXPECT_NE(first, List("s1"));
}

TEST_F(ListCacheTest, UnknownServersAreAnsweredButNotKept) {
  ClientListCache cache;
  database::DatabaseGuard guard(app.database);
  EXPECT_EQ("[]\n", cache.Get(guard, "nope")->plain());
  auto all = cache.Get(guard, "");
  auto s2 = cache.Get(guard, "s2");
  // Compares the returned pointers, not the text: equal ones mean that the same encoding was
  // handed out twice.
  EXPECT_EQ(all, cache.Get(guard, ""));
  EXPECT_EQ(s2, cache.Get(guard, "s2"));
  // An ID with no server and no clients gets a new result on each call, so made-up IDs in requests
  // can't fill the cache.
  EXPECT_NE(cache.Get(guard, "nope"), cache.Get(guard, "nope"));

  // A client whose server is gone still shows under its own server_id.
  db.Clients[2].ServerID = "gone";
  guard.MarkChanged();
  EXPECT_NE(all, cache.Get(guard, ""));
  EXPECT_EQ(database::EncodeJson(Json::array({database::ToJson(db.Clients[2])}), false) + "\n",
            cache.Get(guard, "gone")->plain());
}

}  // namespace
}  // namespace tunlark::server
