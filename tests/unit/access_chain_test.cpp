/*
 * Checks which packet filter and traffic control commands follow from a server, its clients and
 * the stored policies. The fixture builds two servers with an empty policy set; a test then fills
 * in policies and either asks for the argument lists directly or lets the install, remove and
 * apply functions run against a fake runner that records each command. Most tests compare the
 * whole list, so the order of commands is pinned as firmly as their words. The policies refer to
 * servers and clients by ID, which is why the IDs given in the fixture must match the keys used in
 * the tests.
 */
#include "wireguard/access_chain.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "records.h"
#include "wireguard/tc.h"

namespace tunlark::wireguard {
namespace {

using database::Policies;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using testing::TestClient;
using testing::TestServer;
using Commands = std::vector<std::vector<std::string>>;

// Server s1 on wg0 with DNS "192.0.2.53, 1.1.1.1" and clients c2 (10.8.0.2),
// c3 (10.8.0.3) and, disabled, c4 (10.8.0.4); s2 on wg1 with c5.
class PolicyTest : public ::testing::Test {
 protected:
  // FakeHost takes both the runner and the directory, so those members are declared before host;
  // members are initialised in declaration order, not in the order written here.
  PolicyTest() : host(FakeHost(runner, dir.path())) {
    db.Servers = {TestServer("s1", "wg0"), TestServer("s2", "wg1", "10.9.0.1/24")};
    // Two addresses with a comma and a blank between them: every client without DNS of its own
    // gets four DNS exceptions from this, udp and tcp for each address.
    for (auto& server : db.Servers) server.DNS = "192.0.2.53, 1.1.1.1";
    db.Clients = {TestClient("c2", "s1", "10.8.0.2"), TestClient("c3", "s1", "10.8.0.3"),
                  TestClient("c4", "s1", "10.8.0.4"), TestClient("c5", "s2", "10.9.0.2")};
    // Index 2 is c4. Tests hand it rules and speeds to show that the settings of a disabled client
    // have no effect.
    db.Clients[2].Enabled = false;
  }
  // The parse result is dereferenced without a check, so a caller may pass only text that parses.
  static std::vector<database::AccessRule> Rules(const char* text) {
    return *database::ParseAccessRules(text);
  }

  LogCapture log;
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  database::Database db;
  Policies policies;
};

TEST_F(PolicyTest, NoPolicyWantsNothing) {
  // All policies here belong to s2 or to the disabled c4, so s1 wants nothing although the policy
  // set as a whole is not empty.
  policies.isolated_servers.insert("s2");
  policies.rules["c5"] = Rules("10.0.0.0/8");
  policies.speeds["c5"] = {100, 100};
  policies.rules["c4"] = Rules("10.0.0.0/8");  // disabled
  policies.speeds["c4"] = {100, 100};
  EXPECT_FALSE(WantsAccessChain(db.Servers[0], db, policies));
  EXPECT_FALSE(WantsShaping(db.Servers[0], db, policies));
  EXPECT_TRUE(WantsAccessChain(db.Servers[1], db, policies));
  EXPECT_TRUE(WantsShaping(db.Servers[1], db, policies));
  // The policies of s2 stay in place and only this flag changes, so the server's own state alone
  // turns both answers to false.
  db.Servers[1].Enabled = false;  // its interface is down
  EXPECT_FALSE(WantsAccessChain(db.Servers[1], db, policies));
  EXPECT_FALSE(WantsShaping(db.Servers[1], db, policies));
}

TEST_F(PolicyTest, ChainIsolatesFirstThenRestrictsEachListedClient) {
  policies.isolated_servers.insert("s1");
  // The three entries show how a rule expands: a port with a protocol gives one RETURN, a plain
  // network gives one RETURN with no protocol, and a port range without a protocol gives two, tcp
  // before udp. The dash of 1000-2000 becomes the colon that iptables expects.
  policies.rules["c3"] = Rules("192.0.2.2:80/tcp 198.51.100.0/24 203.0.113.9:1000-2000");
  policies.rules["c4"] = Rules("10.0.0.0/8");  // disabled: no peer, no rules
  // The first match decides, so the order carries the meaning. The DROP for traffic leaving
  // through wg0 comes first, or a client's RETURN could let it reach another peer. Then c3 gets
  // its replies, its DNS and its listed targets, and the closing DROP catches what is left. RETURN
  // hands a packet back to the calling chain instead of accepting it outright. c2 has no rules and
  // so gets no lines, not even a DROP.
  const Commands expected = {
      {"-A", "C", "-o", "wg0", "-j", "DROP"},
      {"-A", "C", "-s", "10.8.0.3/32", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "192.0.2.53/32", "-p", "udp", "--dport", "53", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "192.0.2.53/32", "-p", "tcp", "--dport", "53", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "1.1.1.1/32", "-p", "udp", "--dport", "53", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "1.1.1.1/32", "-p", "tcp", "--dport", "53", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "192.0.2.2/32", "-p", "tcp", "--dport", "80", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "198.51.100.0/24", "-j", "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "203.0.113.9/32", "-p", "tcp", "--dport", "1000:2000",
       "-j", "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "203.0.113.9/32", "-p", "udp", "--dport", "1000:2000",
       "-j", "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-j", "DROP"},
  };
  // The chain name is a parameter and the lists start after the program name, so the same rules
  // can be written into a chain under a temporary name.
  EXPECT_EQ(expected, AccessChainRules("C", db.Servers[0], db, policies));
}

TEST_F(PolicyTest, DnsNamesOnlyPlainAddresses) {
  // A comma and a blank both separate entries. Of the six, only the first two are bare IPv4
  // addresses; the host name, the network, the bracketed address and the address with a port are
  // passed over without an error.
  db.Servers[0].DNS = "1.1.1.1,9.9.9.9 dns.example 10.0.0.0/8 [::1] 8.8.8.8:53";
  EXPECT_EQ((std::vector<std::string>{"1.1.1.1/32", "9.9.9.9/32"}),
            ConfiguredDns(db.Servers[0], db.Clients[0]));
}

TEST_F(PolicyTest, InstallBuildsBesideTheLiveChainAndSwapsIt) {
  // Isolation alone yields a single chain rule, which keeps the expected list down to the steps of
  // the swap.
  policies.isolated_servers.insert("s1");
  InstallAccessChain(host, db.Servers[0], db, policies);
  // The new chain is filled before any packet reaches it, and its jump goes in at position 1
  // before the old jump is taken out, so there is no moment without a filter. The old chain must
  // lose its jump and be flushed before -X, because iptables deletes only an empty chain that
  // nothing refers to. The rename comes last since the final name must be free by then; the jump
  // follows its chain through the rename.
  const Commands expected = {
      {"iptables", "-N", "tunlark-wg0-new"},
      {"iptables", "-A", "tunlark-wg0-new", "-o", "wg0", "-j", "DROP"},
      {"iptables", "-I", "FORWARD", "1", "-i", "wg0", "-j", "tunlark-wg0-new"},
      {"iptables", "-D", "FORWARD", "-i", "wg0", "-j", "tunlark-wg0"},
      {"iptables", "-F", "tunlark-wg0"},
      {"iptables", "-X", "tunlark-wg0"},
      {"iptables", "-E", "tunlark-wg0-new", "tunlark-wg0"},
  };
  EXPECT_EQ(expected, runner.Commands());
  // The count in the message is that of rules in the chain, here the one DROP, not the seven
  // commands run.
  EXPECT_EQ(
      std::vector<std::string>{
          "    🛡️  Правила доступа для wg0 обновлены (правил: 1)"},
      log.Lines());
}

TEST_F(PolicyTest, InstallClearsALeftOverNewChainFirst) {
  policies.isolated_servers.insert("s1");
  // The handler below holds this by reference and changes it, so it has to outlive the install
  // call.
  bool made = false;
  // Imitates a chain left behind under the temporary name: the first -N fails, and the second one,
  // after the cleanup, succeeds.
  runner.On({"iptables", "-N", "tunlark-wg0-new"}, [&](const FakeRunner::Call&) {
    FakeRunner::Answer answer;
    if (!made) answer.error = Error(ErrorCode::kExitStatus, "exit status 1");
    made = true;
    return answer;
  });
  InstallAccessChain(host, db.Servers[0], db, policies);
  const Commands all = runner.Commands();
  // Guards the iterator arithmetic below, which would run past the end of a shorter list.
  ASSERT_GE(all.size(), 5u);
  const Commands head(all.begin(), all.begin() + 5);
  // A failed creation leads to the full removal sequence on the temporary name and then one more
  // -N. The commands after these five are the usual fill and swap and are not compared here.
  const Commands expected = {
      {"iptables", "-N", "tunlark-wg0-new"},
      {"iptables", "-D", "FORWARD", "-i", "wg0", "-j", "tunlark-wg0-new"},
      {"iptables", "-F", "tunlark-wg0-new"},
      {"iptables", "-X", "tunlark-wg0-new"},
      {"iptables", "-N", "tunlark-wg0-new"},
  };
  EXPECT_EQ(expected, head);
}

TEST_F(PolicyTest, WithoutTheNewJumpTheOldChainStays) {
  policies.isolated_servers.insert("s1");
  // Only the insertion of the jump fails; creating and filling the chain before it still work.
  runner.Fails({"iptables", "-I", "FORWARD", "1", "-i", "wg0", "-j", "tunlark-wg0-new"});
  InstallAccessChain(host, db.Servers[0], db, policies);
  // Without its jump the new chain would filter nothing, so it is taken down again. No command
  // here names tunlark-wg0 itself, which leaves the earlier chain and its jump in force.
  const Commands expected = {
      {"iptables", "-N", "tunlark-wg0-new"},
      {"iptables", "-A", "tunlark-wg0-new", "-o", "wg0", "-j", "DROP"},
      {"iptables", "-I", "FORWARD", "1", "-i", "wg0", "-j", "tunlark-wg0-new"},
      {"iptables", "-D", "FORWARD", "-i", "wg0", "-j", "tunlark-wg0-new"},
      {"iptables", "-F", "tunlark-wg0-new"},
      {"iptables", "-X", "tunlark-wg0-new"},
  };
  EXPECT_EQ(expected, runner.Commands());
  // The failed insertion is the only thing logged: the message about updated rules must not appear
  // when the swap did not happen.
  EXPECT_EQ(std::vector<std::string>{"    ⚠️  Команда [iptables -I FORWARD 1 -i wg0 -j "
                                     "tunlark-wg0-new]: exit status 1 (output: )"},
            log.Lines());
}

TEST_F(PolicyTest, RemoveTakesJumpAndChainOut) {
  // Removal needs only the interface name, not the server record, and works the same whether or
  // not any policy is left.
  RemoveAccessChain(host, "wg1");
  // The jump goes first because iptables refuses to delete a chain that is still referred to, and
  // the flush comes before -X because the chain must be empty.
  const Commands expected = {
      {"iptables", "-D", "FORWARD", "-i", "wg1", "-j", "tunlark-wg1"},
      {"iptables", "-F", "tunlark-wg1"},
      {"iptables", "-X", "tunlark-wg1"},
  };
  EXPECT_EQ(expected, runner.Commands());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PolicyTest, ShapingHasAClassPerLimitedClientEachWay) {
  // The first value limits what the client downloads, the second what it uploads. c3 has no
  // download limit and therefore gets no class on wg0.
  policies.speeds["c2"] = {2000, 1000};
  policies.speeds["c3"] = {std::nullopt, 500};
  policies.speeds["c4"] = {9, 9};  // disabled
  // Traffic to a client leaves through wg0, so its download is shaped there and matched by
  // destination. Upload arrives on wg0, where the ingress filters redirect it to ifb-wg0, and it
  // is shaped there by source. The device must exist before those redirects can name it. Class
  // numbers start at 1:10 on each device: on ifb-wg0, c2 has 1:10 with 1000kbit and c3 has 1:11
  // with 500kbit.
  const Commands expected = {
      {"tc", "qdisc", "add", "dev", "wg0", "root", "handle", "1:", "htb"},
      {"tc", "class", "add", "dev", "wg0", "parent", "1:", "classid", "1:10", "htb", "rate",
       "2000kbit", "ceil", "2000kbit"},
      {"tc", "filter", "add", "dev", "wg0", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
       "match", "ip", "dst", "10.8.0.2/32", "flowid", "1:10"},
      {"ip", "link", "add", "ifb-wg0", "type", "ifb"},
      {"ip", "link", "set", "ifb-wg0", "up"},
      {"tc", "qdisc", "add", "dev", "ifb-wg0", "root", "handle", "1:", "htb"},
      {"tc", "class", "add", "dev", "ifb-wg0", "parent", "1:", "classid", "1:10", "htb", "rate",
       "1000kbit", "ceil", "1000kbit"},
      {"tc", "filter", "add", "dev", "ifb-wg0", "parent", "1:", "protocol", "ip", "prio", "1",
       "u32", "match", "ip", "src", "10.8.0.2/32", "flowid", "1:10"},
      {"tc", "class", "add", "dev", "ifb-wg0", "parent", "1:", "classid", "1:11", "htb", "rate",
       "500kbit", "ceil", "500kbit"},
      {"tc", "filter", "add", "dev", "ifb-wg0", "parent", "1:", "protocol", "ip", "prio", "1",
       "u32", "match", "ip", "src", "10.8.0.3/32", "flowid", "1:11"},
      {"tc", "qdisc", "add", "dev", "wg0", "handle", "ffff:", "ingress"},
      {"tc",     "filter", "add",    "dev",      "wg0",   "parent", "ffff:", "protocol",
       "ip",     "prio",   "1",      "u32",      "match", "ip",     "src",   "10.8.0.2/32",
       "action", "mirred", "egress", "redirect", "dev",   "ifb-wg0"},
      {"tc",     "filter", "add",    "dev",      "wg0",   "parent", "ffff:", "protocol",
       "ip",     "prio",   "1",      "u32",      "match", "ip",     "src",   "10.8.0.3/32",
       "action", "mirred", "egress", "redirect", "dev",   "ifb-wg0"},
  };
  EXPECT_EQ(expected, ShapingCommands(db.Servers[0], db, policies));
}

TEST_F(PolicyTest, ApplyShapingClearsFirstAndOnlyDownloadNeedsNoDevice) {
  // With no upload limit on any client of s2, neither an ifb device nor an ingress qdisc is
  // expected among the additions.
  policies.speeds["c5"] = {300, std::nullopt};
  ApplyShaping(host, db.Servers[1], db, policies);
  // Both qdiscs and the ifb device are deleted before anything is added, so a limit that has since
  // been lifted does not survive. The ifb device is deleted even though this policy creates none,
  // as an earlier policy may have needed it.
  const Commands expected = {
      {"tc", "qdisc", "del", "dev", "wg1", "root"},
      {"tc", "qdisc", "del", "dev", "wg1", "ingress"},
      {"ip", "link", "del", "ifb-wg1"},
      {"tc", "qdisc", "add", "dev", "wg1", "root", "handle", "1:", "htb"},
      {"tc", "class", "add", "dev", "wg1", "parent", "1:", "classid", "1:10", "htb", "rate",
       "300kbit", "ceil", "300kbit"},
      {"tc", "filter", "add", "dev", "wg1", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
       "match", "ip", "dst", "10.9.0.2/32", "flowid", "1:10"},
  };
  EXPECT_EQ(expected, runner.Commands());
  // The first call is the deletion of the root qdisc; its capture mode is part of what is checked,
  // not just its arguments.
  EXPECT_EQ(platform::Capture::kNone, runner.calls[0].capture);
  EXPECT_EQ(std::vector<std::string>{"    🚦 Ограничения скорости для wg1 обновлены"}, log.Lines());
}

TEST_F(PolicyTest, NetworksBehindAClientAndItsOwnDnsCountAsTheClient) {
  db.Clients[1].Settings.Networks = {"192.168.50.0/24"};
  // The client's own DNS takes the place of the server's two addresses, so one address and its two
  // exceptions remain.
  db.Clients[1].Settings.DNS = "10.8.0.1";
  policies.rules["c3"] = Rules("198.51.100.0/24");
  const Commands expected = {
      {"-A", "C", "-s", "10.8.0.3/32", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "10.8.0.1/32", "-p", "udp", "--dport", "53", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "10.8.0.1/32", "-p", "tcp", "--dport", "53", "-j",
       "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-d", "198.51.100.0/24", "-j", "RETURN"},
      {"-A", "C", "-s", "10.8.0.3/32", "-j", "DROP"},
      {"-A", "C", "-s", "192.168.50.0/24", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j",
       "RETURN"},
      {"-A", "C", "-s", "192.168.50.0/24", "-d", "10.8.0.1/32", "-p", "udp", "--dport", "53",
       "-j", "RETURN"},
      {"-A", "C", "-s", "192.168.50.0/24", "-d", "10.8.0.1/32", "-p", "tcp", "--dport", "53",
       "-j", "RETURN"},
      {"-A", "C", "-s", "192.168.50.0/24", "-d", "198.51.100.0/24", "-j", "RETURN"},
      {"-A", "C", "-s", "192.168.50.0/24", "-j", "DROP"},
  };
  EXPECT_EQ(expected, AccessChainRules("C", db.Servers[0], db, policies));
  // Without a DNS line the client needs no DNS exception.
  db.Clients[1].Settings.DNS = "";
  // An empty client setting differs from one that was not set: it does not fall back to the
  // server's DNS line, which still holds two addresses.
  EXPECT_TRUE(ConfiguredDns(db.Servers[0], db.Clients[1]).empty());

  // The LAN shares the client's class each way.
  policies.speeds["c3"] = {2000, std::nullopt};
  // One class with two filters means that c3 and its network divide 2000kbit between them instead
  // of getting 2000kbit each. The access rules still stored for c3 play no part in shaping.
  const Commands shaping = {
      {"tc", "qdisc", "add", "dev", "wg0", "root", "handle", "1:", "htb"},
      {"tc", "class", "add", "dev", "wg0", "parent", "1:", "classid", "1:10", "htb", "rate",
       "2000kbit", "ceil", "2000kbit"},
      {"tc", "filter", "add", "dev", "wg0", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
       "match", "ip", "dst", "10.8.0.3/32", "flowid", "1:10"},
      {"tc", "filter", "add", "dev", "wg0", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
       "match", "ip", "dst", "192.168.50.0/24", "flowid", "1:10"},
  };
  EXPECT_EQ(shaping, ShapingCommands(db.Servers[0], db, policies));
}

}  // namespace
}  // namespace tunlark::wireguard
