/*
 * Runs the port forward functions against a scripted command runner, so that a case can compare
 * the exact iptables commands, the log lines and the client's stored list without a real firewall.
 * The fixture answers the shell probe with eth0, and the expected DNAT rules carry that name as
 * their input interface. The runner records commands in call order and keeps them until they are
 * cleared, so a case with several rounds clears the record or builds a new runner. Stored lists
 * are checked for absent versus empty as well as for content, since adding and removing leave
 * different states behind.
 */
#include "wireguard/portforward.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_runner.h"

namespace tunlark::wireguard {
namespace {

using database::PortForward;
using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using Commands = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

Commands DnatAndAccept(const std::string& action, const std::string& p, const std::string& address,
                       const std::string& port) {
  bool add = action == "add";
  std::vector<std::string> forward = {"iptables", add ? "-I" : "-D", "FORWARD"};
  // The rule number belongs to the insertion alone: "-I FORWARD 1" puts the accept rule ahead of
  // those already in the chain, while the deletion names the rule by its full text.
  if (add) forward.push_back("1");
  forward.insert(forward.end(), {"-p", p, "-d", address, "--dport", port, "-j", "ACCEPT"});
  return {{"iptables", "-t", "nat", add ? "-A" : "-D", "PREROUTING", "-i", "eth0", "-p", p,
           "--dport", port, "-j", "DNAT", "--to-destination", address + ":" + port},
          forward};
}

// The first list is taken by value, so the caller's copy stays as it was; order is kept, which the
// comparisons rely on.
Commands Concat(Commands a, const Commands& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two enabled clients, 10.8.0.5 and 10.8.0.6, on a host whose default
// interface is eth0.
class PortForwardTest : public ::testing::Test {
 protected:
  PortForwardTest() : host(FakeHost(runner, dir.path())) {
    // The line feed imitates real command output; the expected rules hold "eth0" without it, so
    // the name has to be trimmed on the way.
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    for (const char* address : {"10.8.0.5", "10.8.0.6"}) {
      Client client;
      client.ID = address;
      client.Address = address;
      client.Enabled = true;
      db.Clients.push_back(client);
    }
  }

  // host is built from runner and dir, so both must stay declared above it: members are
  // initialised in the order of declaration.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  Database db;
};

TEST_F(PortForwardTest, ConflictTable) {
  // All nine pairings of tcp, udp and both: two forwards on one port clash when they share a
  // protocol, so only tcp beside udp is accepted.
  static const struct {
    const char* existing;
    const char* requested;
    bool conflict;
  } cases[] = {
      {"tcp", "tcp", true},  {"tcp", "udp", false}, {"tcp", "both", true},
      {"udp", "tcp", false}, {"udp", "udp", true},  {"udp", "both", true},
      {"both", "tcp", true}, {"both", "udp", true}, {"both", "both", true},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.existing) + " then " + c.requested;
    // An accepted round leaves its forward on client 0, which would break the null check of the
    // next refused round.
    for (auto& client : db.Clients) client.PortForwards.SetNull();
    // The holder is the other client: the test spans the whole database.
    db.Clients[1].PortForwards = {PortForward{443, c.existing, ""}, PortForward{80, "both", ""}};

    auto added = AddPortForward(host, db, db.Clients[0], 443, c.requested, "d");
    if (c.conflict) {
      ASSERT_FALSE(added.has_value()) << label;
      EXPECT_EQ("порт 443/" + std::string(c.requested) + " уже используется", added.error().message)
          << label;
      // Null and not merely empty: a refused forward must not turn an absent list into a present
      // one.
      EXPECT_TRUE(db.Clients[0].PortForwards.null()) << label;
    } else {
      EXPECT_TRUE(added.has_value()) << label;
      EXPECT_EQ(1u, db.Clients[0].PortForwards.size()) << label;
    }
  }
}

TEST_F(PortForwardTest, SameForwardTwiceOnOneClientFailsTheSecondTime) {
  ASSERT_TRUE(AddPortForward(host, db, db.Clients[0], 8080, "tcp", "").has_value());
  ASSERT_TRUE(AddPortForward(host, db, db.Clients[0], 8080, "udp", "").has_value());
  auto again = AddPortForward(host, db, db.Clients[0], 8080, "tcp", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ("порт 8080/tcp уже используется", again.error().message);
  // "both" overlaps the tcp and the udp forward of the other client, so the refusal does not
  // depend on who holds the port.
  auto both = AddPortForward(host, db, db.Clients[1], 8080, "both", "");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ("порт 8080/both уже используется", both.error().message);
  EXPECT_EQ(2u, db.Clients[0].PortForwards.size());
}

TEST_F(PortForwardTest, BothInstallsTcpPairThenUdpPair) {
  LogCapture log;
  ASSERT_TRUE(AddPortForward(host, db, db.Clients[0], 80, "both", "web").has_value());

  // Order counts here: tcp DNAT, tcp accept, udp DNAT, udp accept.
  EXPECT_EQ(Concat(DnatAndAccept("add", "tcp", "10.8.0.5", "80"),
                   DnatAndAccept("add", "udp", "10.8.0.5", "80")),
            runner.Commands("iptables"));
  for (const auto& call : runner.calls) {
    if (call.argv[0] == "iptables") {
      // Adding captures the combined output because the log line of a failed rule quotes it, as in
      // "(output: boom)" further down.
      EXPECT_EQ(Capture::kCombined, call.capture);
    }
  }
  EXPECT_EQ((Lines{"    🔀 Применяю проброс порта 80 (both)", "    ✅ Проброс порта настроен"}),
            log.Lines());
  EXPECT_EQ((database::List<PortForward>{{80, "both", "web"}}), db.Clients[0].PortForwards);
}

TEST_F(PortForwardTest, DisabledClientStoresForwardWithoutRules) {
  db.Clients[0].Enabled = false;
  ASSERT_TRUE(AddPortForward(host, db, db.Clients[0], 22, "tcp", "ssh").has_value());
  // No command of any kind may run, not even the interface probe.
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ((database::List<PortForward>{{22, "tcp", "ssh"}}), db.Clients[0].PortForwards);
}

TEST_F(PortForwardTest, FailingRuleTakesBackWhatWasAdded) {
  // The undo lists hold only what was in place at the failure. If the tcp accept rule fails, just
  // the tcp DNAT rule is deleted; if the udp DNAT rule fails, the tcp pair goes, accept rule
  // first, in reverse of its installation.
  static const struct {
    const char* name;
    std::vector<std::string> failing;  // prefix of the command that fails
    Commands undo;                     // what runs after the failure
  } cases[] = {
      {"tcp accept fails",
       {"iptables", "-I", "FORWARD", "1", "-p", "tcp"},
       {DnatAndAccept("remove", "tcp", "10.8.0.5", "80")[0]}},
      {"udp dnat fails",
       {"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "udp"},
       {DnatAndAccept("remove", "tcp", "10.8.0.5", "80")[1],
        DnatAndAccept("remove", "tcp", "10.8.0.5", "80")[0]}},
  };
  for (const auto& c : cases) {
    // A runner for each case keeps the failure and the recorded calls of one case out of the next;
    // db is shared, so the list is set again below.
    FakeRunner fresh;
    platform::Host h = FakeHost(fresh, dir.path());
    fresh.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    fresh.Fails(c.failing, 1, "boom");
    // The forward on port 22 shows that a failed add leaves earlier entries alone instead of
    // emptying the list.
    db.Clients[0].PortForwards = {PortForward{22, "tcp", ""}};
    LogCapture log;

    auto added = AddPortForward(h, db, db.Clients[0], 80, "both", "");
    ASSERT_FALSE(added.has_value()) << c.name;
    EXPECT_EQ("exit status 1", added.error().message) << c.name;
    EXPECT_EQ((database::List<PortForward>{{22, "tcp", ""}}), db.Clients[0].PortForwards) << c.name;
    Commands iptables = fresh.Commands("iptables");
    // Takes as many commands from the end as the undo should have, so the deletions must be the
    // last thing that ran.
    Commands after(iptables.end() - c.undo.size(), iptables.end());
    EXPECT_EQ(c.undo, after) << c.name;
    for (const auto& call : fresh.calls) {
      bool undo = std::find(call.argv.begin(), call.argv.end(), "-D") != call.argv.end();
      if (undo) {
        EXPECT_EQ(Capture::kNone, call.capture) << c.name;
      }
    }
    // Two lines and no more: the undo itself logs nothing.
    EXPECT_EQ((Lines{"    🔀 Применяю проброс порта 80 (both)",
                     "    ⚠️  Ошибка: exit status 1 (output: boom)"}),
              log.Lines())
        << c.name;
  }
}

TEST_F(PortForwardTest, FailedFirstForwardLeavesListAbsent) {
  runner.Fails({"iptables"}, 4);
  ASSERT_FALSE(AddPortForward(host, db, db.Clients[0], 80, "tcp", "").has_value());
  // The list was absent before the call and must be absent after it, unlike after a removal, which
  // leaves a present, empty list.
  EXPECT_TRUE(db.Clients[0].PortForwards.null());
}

TEST_F(PortForwardTest, RemoveDeletesRulesWhateverTheClientState) {
  // Adding skips the commands for a disabled client, but removal issues the deletions either way.
  for (bool enabled : {true, false}) {
    runner.calls.clear();
    db.Clients[0].Enabled = enabled;
    db.Clients[0].PortForwards = {PortForward{80, "both", ""}, PortForward{81, "tcp", ""}};
    LogCapture log;

    ASSERT_TRUE(RemovePortForward(host, db.Clients[0], 80, "both").has_value()) << enabled;
    // Removal goes DNAT then accept for each protocol, the same order as adding, not the reverse
    // order of the undo.
    EXPECT_EQ(Concat(DnatAndAccept("remove", "tcp", "10.8.0.5", "80"),
                     DnatAndAccept("remove", "udp", "10.8.0.5", "80")),
              runner.Commands("iptables"))
        << enabled;
    EXPECT_TRUE(log.Lines().empty()) << enabled;
    EXPECT_EQ((database::List<PortForward>{{81, "tcp", ""}}), db.Clients[0].PortForwards);
  }
}

TEST_F(PortForwardTest, RemoveOfLastForwardLeavesEmptyList) {
  runner.Fails({"iptables"});  // rules that are not there: passed over
  db.Clients[0].PortForwards = {PortForward{80, "tcp", ""}};
  ASSERT_TRUE(RemovePortForward(host, db.Clients[0], 80, "tcp").has_value());
  EXPECT_FALSE(db.Clients[0].PortForwards.null());
  EXPECT_TRUE(db.Clients[0].PortForwards.empty());
}

TEST_F(PortForwardTest, RemoveMatchesProtocolTextExactly) {
  db.Clients[0].PortForwards = {PortForward{80, "tcp", ""}};
  // "both" would clash with tcp when adding, yet it does not find a tcp forward here; case matters
  // too.
  for (const char* protocol : {"TCP", "both", "udp"}) {
    auto removed = RemovePortForward(host, db.Clients[0], 80, protocol);
    ASSERT_FALSE(removed.has_value()) << protocol;
    EXPECT_EQ("проброс порта не найден", removed.error().message) << protocol;
  }
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(1u, db.Clients[0].PortForwards.size());
}

TEST_F(PortForwardTest, UpdateSetsDescriptionOfExactForward) {
  db.Clients[0].PortForwards = {PortForward{80, "tcp", "old"}, PortForward{80, "udp", "u"}};
  ASSERT_TRUE(UpdatePortForward(db.Clients[0], 80, "udp", "new").has_value());
  EXPECT_EQ((database::List<PortForward>{{80, "tcp", "old"}, {80, "udp", "new"}}),
            db.Clients[0].PortForwards);
  // A tcp and a udp entry on port 80 do not together count as "both".
  auto missing = UpdatePortForward(db.Clients[0], 80, "both", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("проброс порта не найден", missing.error().message);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(PortForwardTest, ApplyAllLogsFailureAndGoesOn) {
  db.Clients[0].PortForwards = {PortForward{81, "tcp", ""}, PortForward{82, "udp", ""}};
  runner.Fails({"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "tcp"}, 1);
  LogCapture log;

  ApplyAllPortForwards(host, db.Clients[0]);
  // The failed DNAT rule ends the work on port 81: its accept rule is not tried, and with nothing
  // installed there is nothing to delete. Port 82 still gets its pair.
  EXPECT_EQ(Concat({DnatAndAccept("add", "tcp", "10.8.0.5", "81")[0]},
                   DnatAndAccept("add", "udp", "10.8.0.5", "82")),
            runner.Commands("iptables"));
  // One failure gives two lines: the first quotes the command's output, empty here, and the
  // second, from the loop over the forwards, names the port.
  EXPECT_EQ((Lines{"    🔀 Применяю проброс порта 81 (tcp)",
                   "    ⚠️  Ошибка: exit status 1 (output: )",
                   "    ⚠️  Ошибка проброса порта 81: exit status 1",
                   "    🔀 Применяю проброс порта 82 (udp)", "    ✅ Проброс порта настроен"}),
            log.Lines());

  runner.calls.clear();
  db.Clients[0].Enabled = false;
  ApplyAllPortForwards(host, db.Clients[0]);
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace tunlark::wireguard
