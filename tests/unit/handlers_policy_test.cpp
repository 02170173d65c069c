/*
 * Checks server isolation, client access rules and speed limits, mainly by the exact iptables, tc
 * and ip commands that the handlers run. A handler stores the policy in the side store and then
 * brings the firewall chain and the shaping of the interface in line with it; a test clears the
 * recorded commands, performs one action and compares what was run. Order is the main concern,
 * because iptables takes the first rule that matches: the jump into the chain of an interface has
 * to stand above the ACCEPT rules in FORWARD. Actions that put rules at the top must therefore be
 * followed by a rebuild of the chains.
 */
#include <gtest/gtest.h>

#include "database/client_limits.h"
#include "database/client_policy.h"
#include "handler_fixture.h"
#include "records.h"
#include "server/lifecycle.h"

namespace tunlark::server {
namespace {

using database::Json;
using testing::Records;
using Commands = std::vector<std::vector<std::string>>;

// Server s1 (wg0) with clients c2 (10.8.0.2) and c3 (10.8.0.3), and tunlark.db.
class PolicyHandlerTest : public testing::HandlerTest {
 protected:
  PolicyHandlerTest() {
    auto side = database::SideStore::Open(host.paths.SideStoreFile());
    EXPECT_TRUE(side.has_value());
    app.side = std::move(*side);
    AddClient("c2", "phone");
    AddClient("c3", "laptop");
  }

 public:
  // These helpers are public because the case lambdas call them through a PolicyHandlerTest
  // reference, and a test, being a derived class, cannot reach protected members that way.
  httplib::Response Isolate(const std::string& value, const std::string& id = "s1") {
    return Call(HandleServerIsolation,
                Post("/api/server/isolation", {{"id", id}, {"isolated", value}}));
  }
  httplib::Response Rules(const std::string& rules, const std::string& id = "c2") {
    return Call(HandleUpdateAccessRules,
                Post("/api/client/access", {{"client_id", id}, {"rules", rules}}));
  }
  httplib::Response Speed(const httplib::Params& fields) {
    return Call(HandleUpdateSpeedLimit, Post("/api/client/speed", fields));
  }

 protected:
  // Reads the store anew on each call, so it shows what was saved and not what a handler answered.
  database::Policies Stored() { return *database::LoadPolicies(*app.side); }

  // The commands of the actions that every panel has, on s1 and its clients.
  Commands EverydayCommands() {
    // Client c2 and server s1 are toggled twice and end as they began, but the DNS change and the
    // deletion of c3 remain. A caller has to restore the records before it runs this again.
    runner.calls.clear();
    Call(HandleToggleClient, Post("/api/client/toggle", {{"id", "c2"}}));
    Call(HandleToggleClient, Post("/api/client/toggle", {{"id", "c2"}}));
    Call(HandleUpdateServer, Post("/api/server/update", {{"id", "s1"}, {"dns", "9.9.9.9"}}));
    Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c3"}}));
    Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}}));
    Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}}));
    return runner.Commands();
  }
};

TEST_F(PolicyHandlerTest, FieldsAreCheckedBeforeAnythingIsStored) {
  // One entry more than the 64 allowed, in only 641 bytes, so the limit of 4096 bytes is not what
  // refuses it. The row with 4097 blanks does the reverse: no entries, but one byte too long.
  std::string many;
  for (int i = 1; i <= 65; ++i) many += "10.0.0." + std::to_string(i) + " ";
  const struct {
    const char* label;
    std::function<httplib::Response(PolicyHandlerTest&)> call;
    int status;
    std::string message;
  } cases[] = {
      {"isolated missing", [](auto& t) { return t.Isolate(""); }, 400,
       "Invalid isolated: use true or false"},
      {"isolated yes", [](auto& t) { return t.Isolate("yes"); }, 400,
       "Invalid isolated: use true or false"},
      {"isolation of no server", [](auto& t) { return t.Isolate("true", "nope"); }, 404,
       "Server not found"},
      {"bad rule", [](auto& t) { return t.Rules("192.0.2.2:80/tcp, 192.0.2.2:0"); }, 400,
       "Invalid rules: entry \"192.0.2.2:0\": a port must be a number from 1 to 65535, or a range "
       "a-b"},
      {"too many rules", [many](auto& t) { return t.Rules(many); }, 400,
       "Invalid rules: at most 64 entries"},
      {"rules text too long", [](auto& t) { return t.Rules(std::string(4097, ' ')); }, 400,
       "Invalid rules: at most 4096 bytes"},
      {"rules of no client", [](auto& t) { return t.Rules("10.0.0.0/8", "nope"); }, 404,
       "Client not found"},
      {"download not a number",
       [](auto& t) {
         return t.Speed({{"client_id", "c2"}, {"download_kbit", "fast"}});
       },
       400,
       "Invalid download_kbit: a whole number of kbit/s from 1 to 10000000, or empty for none"},
      {"upload negative",
       [](auto& t) {
         return t.Speed({{"client_id", "c2"}, {"upload_kbit", "-5"}});
       },
       400, "Invalid upload_kbit: a whole number of kbit/s from 1 to 10000000, or empty for none"},
      {"upload too fast",
       [](auto& t) {
         // One above the highest speed allowed.
         return t.Speed({{"client_id", "c2"}, {"upload_kbit", "10000001"}});
       },
       400, "Invalid upload_kbit: a whole number of kbit/s from 1 to 10000000, or empty for none"},
      {"good download, bad upload",
       [](auto& t) {
         // The download speed alone would be accepted. It must not be stored when the upload speed
         // beside it is refused.
         return t.Speed({{"client_id", "c2"}, {"download_kbit", "100"}, {"upload_kbit", "1.5"}});
       },
       400, "Invalid upload_kbit: a whole number of kbit/s from 1 to 10000000, or empty for none"},
      {"speed of no client",
       [](auto& t) {
         return t.Speed({{"client_id", "nope"}, {"download_kbit", "100"}});
       },
       404, "Client not found"},
  };
  for (const auto& c : cases) {
    ExpectError(c.call(*this), c.status, c.message, c.label);
    auto stored = Stored();
    // Checked after each case and not once at the end, so that the label names the case that
    // stored something.
    EXPECT_TRUE(stored.isolated_servers.empty() && stored.rules.empty() && stored.speeds.empty())
        << c.label;
  }
  EXPECT_TRUE(runner.Commands().empty());
}

TEST_F(PolicyHandlerTest, IsolationBuildsTheChainAndTakesItOutAgain) {
  Json on = Parse(Isolate("true"));
  EXPECT_EQ(R"({"server_id":"s1","isolated":true})", on.dump());
  // The new chain is filled under its own name and its jump is inserted before the old jump and
  // chain go, so there is no moment without rules. The name is free for the rename only after -F
  // and -X, as iptables deletes a chain only when it is empty and unused. The three removing
  // commands run on the first build too.
  const Commands build = {
      {"iptables", "-N", "tunlark-wg0-new"},
      {"iptables", "-A", "tunlark-wg0-new", "-o", "wg0", "-j", "DROP"},
      {"iptables", "-I", "FORWARD", "1", "-i", "wg0", "-j", "tunlark-wg0-new"},
      {"iptables", "-D", "FORWARD", "-i", "wg0", "-j", "tunlark-wg0"},
      {"iptables", "-F", "tunlark-wg0"},
      {"iptables", "-X", "tunlark-wg0"},
      {"iptables", "-E", "tunlark-wg0-new", "tunlark-wg0"},
  };
  EXPECT_EQ(build, runner.Commands());
  // Reading the state back gives the same object as the change did.
  EXPECT_EQ(on, Parse(Call(HandleServerIsolation, Get("/api/server/isolation?id=s1"))));

  runner.calls.clear();
  EXPECT_EQ(false, Parse(Isolate("false"))["isolated"]);
  // Entries 3 to 5 of the build: delete the jump, flush the chain, delete the chain.
  const Commands remove(build.begin() + 3, build.begin() + 6);
  EXPECT_EQ(remove, runner.Commands());
  runner.calls.clear();
  Isolate("false");  // nothing stands, nothing runs
  EXPECT_TRUE(runner.Commands().empty());
}

TEST_F(PolicyHandlerTest, RulesAndSpeedsAreStoredAndShown) {
  // A single address is stored with its /32 and a network as it is. A line break separates entries
  // here, where the table of refused input uses a comma or blanks.
  Json rules = Parse(Rules("192.0.2.2:80/tcp\n10.0.0.0/8"));
  EXPECT_EQ(
      R"({"client_id":"c2","rules":["192.0.2.2/32:80/tcp","10.0.0.0/8"],"download_kbit":null,"upload_kbit":null})",
      rules.dump());
  Json speed =
      Parse(Speed({{"client_id", "c3"}, {"download_kbit", "2000"}, {"upload_kbit", "1000"}}));
  EXPECT_EQ(2000, speed["download_kbit"]);
  // A field not sent keeps its value; an empty one clears it.
  speed = Parse(Speed({{"client_id", "c3"}, {"download_kbit", ""}}));
  EXPECT_EQ(nullptr, speed["download_kbit"]);
  EXPECT_EQ(1000, speed["upload_kbit"]);
  EXPECT_EQ(speed, Parse(Call(HandleClientPolicy, Get("/api/client/policy?id=c3"))));

  Json all = Parse(Call(HandlePolicies, Get("/api/policies")));
  // No server is isolated, and that is an empty array, not null.
  EXPECT_EQ(Json::array(), all["servers"]);
  ASSERT_EQ(2u, all["clients"].size());
  // Only clients with a policy are listed, each as its own policy request would show it.
  EXPECT_EQ(rules, all["clients"][0]);
  EXPECT_EQ(speed, all["clients"][1]);
}

TEST_F(PolicyHandlerTest, WithoutAPolicyTheEverydayCommandsAreTheOldOnes) {
  // The same actions once without tunlark.db at all, once with it and a
  // policy on another server.
  auto side = std::move(app.side);
  const database::Database start = Records(app.database);
  // The side store has been moved out, so this run records what the actions do when no policies
  // exist at all.
  const Commands old = EverydayCommands();
  // Undoes the DNS change and the deletion of c3, without which the second run would start from
  // different records.
  Records(app.database) = start;
  app.side = std::move(side);
  database::Server other = start.Servers[0];
  other.ID = "s2";
  other.Interface = "wg1";
  Records(app.database).Servers.push_back(other);
  // Written straight to the store, so no chain is built at this point and no extra commands are
  // recorded.
  ASSERT_TRUE(database::SaveIsolation(*app.side, "s2", true));
  Commands now = EverydayCommands();
  // Switching a server on puts its PostUp rules above every jump, so the
  // other server's chain is built again at the end, and only then.
  const Commands reseat = {
      {"iptables", "-N", "tunlark-wg1-new"},
      {"iptables", "-A", "tunlark-wg1-new", "-o", "wg1", "-j", "DROP"},
      {"iptables", "-I", "FORWARD", "1", "-i", "wg1", "-j", "tunlark-wg1-new"},
      {"iptables", "-D", "FORWARD", "-i", "wg1", "-j", "tunlark-wg1"},
      {"iptables", "-F", "tunlark-wg1"},
      {"iptables", "-X", "tunlark-wg1"},
      {"iptables", "-E", "tunlark-wg1-new", "tunlark-wg1"},
  };
  // Guards the iterator arithmetic below, which would step before the beginning of a shorter list.
  ASSERT_GE(now.size(), reseat.size());
  EXPECT_EQ(reseat, Commands(now.end() - reseat.size(), now.end()));
  now.erase(now.end() - reseat.size(), now.end());
  // With the final rebuild cut off, nothing may differ: toggling a client, changing a server or
  // deleting a client must not touch the policy of another server.
  EXPECT_EQ(old, now);
}

TEST_F(PolicyHandlerTest, ForwardsAndToggledClientsKeepTheJumpFirst) {
  // Gives wg0 a chain and a jump, which the new forward would otherwise push down.
  Rules("10.0.0.0/8", "c3");
  runner.calls.clear();
  Parse(Call(HandleAddPortForward,
             Post("/api/client/portforward/add",
                  {{"client_id", "c2"}, {"port", "8088"}, {"protocol", "tcp"}})));
  auto commands = runner.Commands("iptables");
  ASSERT_GE(commands.size(), 3u);
  // The forward accepts at position 1 as well, so for a moment it stands above the existing jump.
  EXPECT_EQ((std::vector<std::string>{"iptables", "-I", "FORWARD", "1", "-p", "tcp", "-d",
                                      "10.8.0.2", "--dport", "8088", "-j", "ACCEPT"}),
            commands[1]);
  // A rebuild ends with insert, delete jump, flush, delete chain and rename, so its insert is the
  // fifth command from the end. It comes after the forward's rule and takes position 1 back.
  EXPECT_EQ((std::vector<std::string>{"iptables", "-I", "FORWARD", "1", "-i", "wg0", "-j",
                                      "tunlark-wg0-new"}),
            commands[commands.size() - 5]);
}

TEST_F(PolicyHandlerTest, DeletingAClientTakesItsRulesLimitsAndRowsAway) {
  Rules("192.0.2.2:80/tcp", "c2");
  Speed({{"client_id", "c2"}, {"download_kbit", "2000"}});
  runner.calls.clear();
  EXPECT_EQ(200, Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c2"}})).status);
  // Client c2 had the only rule and the only speed limit. Without them the chain and the shaping
  // are removed entirely and not rebuilt empty.
  const Commands tail = {
      {"iptables", "-D", "FORWARD", "-i", "wg0", "-j", "tunlark-wg0"},
      {"iptables", "-F", "tunlark-wg0"},
      {"iptables", "-X", "tunlark-wg0"},
      {"tc", "qdisc", "del", "dev", "wg0", "root"},
      {"tc", "qdisc", "del", "dev", "wg0", "ingress"},
      {"ip", "link", "del", "ifb-wg0"},
  };
  auto commands = runner.Commands();
  ASSERT_GE(commands.size(), tail.size());
  EXPECT_EQ(tail, Commands(commands.end() - tail.size(), commands.end()));
  // The rows must go as well, or the store would keep policies for a client that no longer exists.
  auto stored = Stored();
  EXPECT_TRUE(stored.rules.empty());
  EXPECT_TRUE(stored.speeds.empty());
}

TEST_F(PolicyHandlerTest, AServerSwitchedOnGetsItsChainAndShapingBack) {
  Isolate("true");
  Speed({{"client_id", "c3"}, {"upload_kbit", "500"}});
  runner.calls.clear();
  Parse(Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}})));
  Commands off = runner.Commands();
  // One wg-quick command, three to remove the chain and three to remove the shaping. The checks
  // below take the first command and the last of each group.
  ASSERT_EQ(7u, off.size());
  EXPECT_EQ((std::vector<std::string>{"wg-quick", "down", "wg0"}), off[0]);
  EXPECT_EQ((std::vector<std::string>{"iptables", "-X", "tunlark-wg0"}), off[3]);
  EXPECT_EQ((std::vector<std::string>{"ip", "link", "del", "ifb-wg0"}), off[6]);

  runner.calls.clear();
  Parse(Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}})));
  auto on = runner.Commands();
  // Positions are compared and not the whole list. The interface has to be up first: tc cannot
  // attach to a device that does not exist, and the rules that wg-quick adds would land above a
  // jump inserted earlier.
  auto up = std::find(on.begin(), on.end(), std::vector<std::string>{"wg-quick", "up", "wg0"});
  ASSERT_NE(on.end(), up);
  auto chain = std::find(on.begin(), on.end(),
                         std::vector<std::string>{"iptables", "-N", "tunlark-wg0-new"});
  auto ingress = std::find(
      on.begin(), on.end(),
      std::vector<std::string>{"tc", "qdisc", "add", "dev", "wg0", "handle", "ffff:", "ingress"});
  EXPECT_LT(up, chain);
  EXPECT_LT(up, ingress);
}

TEST_F(PolicyHandlerTest, ANewServersPostUpRulesDoNotStandAboveTheJumps) {
  // Creating a server asks wg for a key pair, so the runner needs answers for both commands.
  runner.On({"wg", "genkey"}, testing::FakeRunner::Answer{"PRIV\n", std::nullopt});
  runner.On({"wg", "pubkey"}, testing::FakeRunner::Answer{"PUB\n", std::nullopt});
  // The policy belongs to wg0, while the server created below gets wg1.
  Rules("10.0.0.0/8", "c3");
  runner.calls.clear();
  Parse(Call(HandleCreateServer,
             Post("/api/server/create",
                  {{"name", "home"}, {"address", "10.20.0.1"}, {"port", "51999"}, {"dns", ""}})));
  auto commands = runner.Commands();
  auto up = std::find(commands.begin(), commands.end(),
                      std::vector<std::string>{"wg-quick", "up", "wg1"});
  auto jump = std::find(commands.begin(), commands.end(),
                        std::vector<std::string>{"iptables", "-I", "FORWARD", "1", "-i", "wg0",
                                                 "-j", "tunlark-wg0-new"});
  ASSERT_NE(commands.end(), up);
  // The jump of wg0 is inserted again after wg1 has come up, and so returns to the top.
  EXPECT_LT(up, jump);
  EXPECT_NE(commands.end(), jump);
}

TEST_F(PolicyHandlerTest, AClientSwitchedOffByItsLimitsLosesItsShaping) {
  Speed({{"client_id", "c2"}, {"download_kbit", "2000"}});
  database::ClientLimits limits;
  limits.expires_at = 1;  // long past
  // Saved directly, without the handler, so that only the pass can act on it.
  ASSERT_TRUE(database::SaveLimits(*app.side, "c2", limits));
  runner.calls.clear();
  RunLimitsPass(app);
  EXPECT_FALSE(Records(app.database).Clients[0].Enabled);
  // No other client has a speed limit, so the pass takes the shaping down as a whole, and does so
  // as its last commands.
  const Commands clear = {
      {"tc", "qdisc", "del", "dev", "wg0", "root"},
      {"tc", "qdisc", "del", "dev", "wg0", "ingress"},
      {"ip", "link", "del", "ifb-wg0"},
  };
  auto commands = runner.Commands();
  ASSERT_GE(commands.size(), clear.size());
  EXPECT_EQ(clear, Commands(commands.end() - clear.size(), commands.end()));
}

}  // namespace
}  // namespace tunlark::server
