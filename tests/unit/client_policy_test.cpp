/*
 * Checks the text form of access rules and the storage of isolation, rules and speed limits. Rules
 * are parsed from user text into a canonical form, saved per client, and loaded together with the
 * other policies into one structure. The store tests save through the public functions or insert
 * raw rows, then load everything again and look at what each client ends up with.
 */
#include "database/client_policy.h"

#include <gtest/gtest.h>

#include "fake_runner.h"

namespace tunlark::database {
namespace {

using testing::TempDir;

TEST(AccessRule, ReadsEachShapeAsItsCanonicalText) {
  // The canonical text spells out /32 for a single address and turns a range of one port, such as
  // 443-443, into that port. A port without a protocol stays without one, meaning both.
  static const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"192.0.2.2", "192.0.2.2/32"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"192.0.2.77/24", "192.0.2.0/24"},  // host bits cleared
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.0.2.2:80", "192.0.2.2/32:80"},
      {"192.0.2.2:80/tcp", "192.0.2.2/32:80/tcp"},
      {"192.0.2.0/24:53/udp", "192.0.2.0/24:53/udp"},
      {"192.0.2.2:8000-8100/tcp", "192.0.2.2/32:8000-8100/tcp"},
      {"192.0.2.2:1-65535", "192.0.2.2/32:1-65535"},
      {"192.0.2.2:443-443", "192.0.2.2/32:443"},
  };
  for (const auto& c : cases) {
    auto rule = ParseAccessRule(c.text);
    ASSERT_TRUE(rule.has_value()) << c.text << ": " << rule.error().message;
    EXPECT_EQ(c.canonical, rule->Text()) << c.text;
    // The canonical text must parse back to an equal rule.
    EXPECT_EQ(*rule, *ParseAccessRule(rule->Text())) << c.text;
  }
}

TEST(AccessRule, RefusesWhatIsNotARule) {
  static const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "not an IPv4 address"},
      {"example.org", "not an IPv4 address"},
      {"192.0.2", "not an IPv4 address"},
      {"192.0.2.2.5", "not an IPv4 address"},
      {"192.0.2.256", "not an IPv4 address"},
      {"192.0.2.02", "not an IPv4 address"},  // octal to some readers
      {"192.0.2.2/33", "not an IPv4 address"},
      {"192.0.2.2/", "not an IPv4 address"},
      {"-1.0.2.2", "not an IPv4 address"},
      {"192.0.2.2:", "a port must follow"},
      {"192.0.2.2:0", "from 1 to 65535"},
      {"192.0.2.2:65536", "from 1 to 65535"},
      {"192.0.2.2:http", "from 1 to 65535"},
      {"192.0.2.2:80-", "from 1 to 65535"},
      {"192.0.2.2:+80", "from 1 to 65535"},
      {"192.0.2.2:90-80", "must not end before it starts"},
      {"192.0.2.2:80/icmp", "tcp or udp"},
      {"192.0.2.2:80/TCP", "tcp or udp"},
      {"192.0.2.2:80/", "tcp or udp"},
      {"192.0.2.2/tcp", "not an IPv4 address"},
  };
  for (const auto& c : cases) {
    auto rule = ParseAccessRule(c.text);
    ASSERT_FALSE(rule.has_value()) << c.text;
    // Position 0 means the message begins with the offending entry exactly as typed, which lets a
    // user find it in a long list.
    EXPECT_EQ(0u, rule.error().message.find("entry \"" + std::string(c.text) + "\": ")) << c.text;
    EXPECT_NE(std::string::npos, rule.error().message.find(c.why)) << rule.error().message;
  }
}

TEST(AccessRule, ListsSplitAtLinesCommasAndBlanksAndDropRepeats) {
  // A comma followed by a line break separates once and leaves no empty entry. The repeated rule
  // is dropped and the first occurrence keeps its place.
  auto rules = ParseAccessRules(" 192.0.2.2:80/tcp,\r\n10.0.0.0/8  192.0.2.2:80/tcp\n\n");
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(2u, rules->size());
  EXPECT_EQ("192.0.2.2/32:80/tcp", (*rules)[0].Text());
  EXPECT_EQ("10.0.0.0/8", (*rules)[1].Text());
  // Blank text is a valid empty list, not an error.
  EXPECT_TRUE(ParseAccessRules("  \n ")->empty());
  // One bad entry refuses the whole list, so the valid network before it is not returned by
  // itself.
  auto bad = ParseAccessRules("10.0.0.0/8, 10.0.0.1:99999");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ("entry \"10.0.0.1:99999\": a port must be a number from 1 to 65535, or a range a-b",
            bad.error().message);
}

class PolicyStoreTest : public ::testing::Test {
 protected:
  // The directory is declared before the store, so it exists when the database is opened and is
  // removed only after the store has been destroyed.
  PolicyStoreTest() : store(std::move(*SideStore::Open(dir.path() / "tunlark.db"))) {}

  // Raw SQL goes around the save functions, which lets a test store rows that do not parse.
  void Insert(const std::string& sql) {
    ASSERT_TRUE(store->Transaction([&](SideDb& db) { return db.Exec(sql); }));
  }

  TempDir dir;
  std::unique_ptr<SideStore> store;
};

TEST_F(PolicyStoreTest, SavesReadsAndClears) {
  ASSERT_TRUE(SaveIsolation(*store, "s1", true));
  ASSERT_TRUE(SaveIsolation(*store, "s1", true));  // twice is once
  ASSERT_TRUE(SaveAccessRules(*store, "c1", *ParseAccessRules("192.0.2.2:80/tcp 10.0.0.0/8")));
  ASSERT_TRUE(SaveSpeedLimit(*store, "c2", {2000, std::nullopt}));
  auto policies = LoadPolicies(*store);
  ASSERT_TRUE(policies.has_value());
  EXPECT_EQ(std::set<std::string>{"s1"}, policies->isolated_servers);
  // A null pointer means the client has no rules and is not restricted, unlike a pointer to an
  // empty list.
  ASSERT_NE(nullptr, policies->RulesOf("c1"));
  EXPECT_EQ(*ParseAccessRules("192.0.2.2:80/tcp 10.0.0.0/8"), *policies->RulesOf("c1"));
  EXPECT_EQ(nullptr, policies->RulesOf("c2"));
  EXPECT_EQ((SpeedLimit{2000, std::nullopt}), policies->SpeedOf("c2"));
  EXPECT_TRUE(policies->SpeedOf("c1").Empty());

  // Saving false, an empty list or an empty limit clears the entry.
  ASSERT_TRUE(SaveIsolation(*store, "s1", false));
  ASSERT_TRUE(SaveAccessRules(*store, "c1", {}));
  ASSERT_TRUE(SaveSpeedLimit(*store, "c2", {}));
  policies = LoadPolicies(*store);
  EXPECT_TRUE(policies->isolated_servers.empty());
  // The map itself must be empty: an entry with an empty list would still mark c1 as restricted.
  EXPECT_TRUE(policies->rules.empty());
  EXPECT_TRUE(policies->speeds.empty());
}

TEST_F(PolicyStoreTest, ADamagedRuleKeepsItsClientRestricted) {
  // As a restore from a hand-edited file might bring them.
  Insert(
      "INSERT INTO client_access_rules VALUES ('c1', 0, 'garbage'), ('c2', 0, 'nonsense'), "
      "('c2', 1, '192.0.2.2/32:80/tcp');"
      "INSERT INTO client_speed_limits VALUES ('c3', 0, -5), ('c4', 99999999999, 700)");
  auto policies = LoadPolicies(*store);
  ASSERT_TRUE(policies.has_value());
  // The only rule of c1 is unreadable, yet its entry remains with an empty list. Dropping the
  // entry would make a restricted client an unrestricted one. c2 keeps the one rule that can be
  // read.
  ASSERT_NE(nullptr, policies->RulesOf("c1"));
  EXPECT_TRUE(policies->RulesOf("c1")->empty());
  ASSERT_EQ(1u, policies->RulesOf("c2")->size());
  // Each direction is judged by itself. Neither 0 nor -5 is a usable limit, so c3 has no entry,
  // while c4 loses only its first value and keeps 700.
  EXPECT_FALSE(policies->speeds.contains("c3"));
  EXPECT_EQ((SpeedLimit{std::nullopt, 700}), policies->SpeedOf("c4"));
}

TEST_F(PolicyStoreTest, ForgettingAndPruningRemoveTheRows) {
  ASSERT_TRUE(SaveIsolation(*store, "s1", true));
  ASSERT_TRUE(SaveIsolation(*store, "gone", true));
  for (const char* id : {"c1", "c2", "c3"}) {
    ASSERT_TRUE(SaveAccessRules(*store, id, *ParseAccessRules("10.0.0.0/8")));
    ASSERT_TRUE(SaveSpeedLimit(*store, id, {100, 100}));
  }
  // Forgetting removes c1 at once, without looking at a database.
  ASSERT_TRUE(store->ForgetClient("c1"));
  Database db;
  db.Servers.push_back(Server{});
  db.Servers[0].ID = "s1";
  db.Clients.push_back(Client{});
  db.Clients[0].ID = "c2";
  // Pruning keeps only IDs found in the given database, which lists s1 and c2, so the rows of
  // "gone" and c3 go.
  ASSERT_TRUE(store->Prune(db));
  auto policies = LoadPolicies(*store);
  EXPECT_EQ(std::set<std::string>{"s1"}, policies->isolated_servers);
  // A count of one together with the lookup below shows that c2 is the only client left.
  EXPECT_EQ(1u, policies->rules.size());
  EXPECT_NE(nullptr, policies->RulesOf("c2"));
  EXPECT_EQ(1u, policies->speeds.size());
  EXPECT_FALSE(policies->SpeedOf("c2").Empty());
}

}  // namespace
}  // namespace tunlark::database
