#include "database/validation.h"

#include <gtest/gtest.h>

namespace tunlark::database {
namespace {

Database WithServer(const std::string& address, int64_t port) {
  Server server;
  server.Address = address;
  server.ListenPort = port;
  Database db;
  db.Servers.push_back(server);
  return db;
}

TEST(Validation, RulesInOrderFirstFailureDecides) {
  const Database db = WithServer("10.0.3.1/24", 51820);
  static const struct {
    const char* address;
    int64_t port;
    const char* want;  // empty: no error
  } cases[] = {
      {"11.0.0.1/24", 51821, ""},
      {"10.0.0.1/16", 51821, "подсеть должна быть /24"},
      {"10.0.0.1", 51821, "подсеть должна быть /24"},
      {"10.0.0/24", 51821, "подсеть должна быть /24"},
      {"10.0.0.300/24", 51821, "подсеть должна быть /24"},
      {"10.0.0.1/24\n", 51821, "подсеть должна быть /24"},
      {"10.0.0.1/24 ", 51821, "подсеть должна быть /24"},
      {" 10.0.0.1/24", 51821, "подсеть должна быть /24"},
      {"10.0.0.1/240", 51821, "подсеть должна быть /24"},
      {"10.0.0.-1/24", 51821, "подсеть должна быть /24"},
      {"a.b.c.d/24", 51821, "подсеть должна быть /24"},
      // The tools read a leading zero as octal: 10.0.0.010 would be 10.0.0.8.
      {"10.0.0.010/24", 51821, "подсеть должна быть /24"},
      // The shape is checked before the subnet, the subnet before the port.
      {"10.0.0.1/16", 51820, "подсеть должна быть /24"},
      {"10.0.5.1/24", 51821, "подсеть уже используется"},
      {"10.0.5.1/24", 51820, "подсеть уже используется"},
      {"11.0.0.1/24", 51820, "порт 51820 уже используется"},
  };
  for (const auto& c : cases) {
    auto status = ValidateServerConfig(db, c.address, c.port);
    EXPECT_EQ(c.want, status ? "" : status.error().message) << c.address << " " << c.port;
  }
}

TEST(Validation, EmptyDatabaseAcceptsAnyWellFormedSubnet) {
  EXPECT_TRUE(ValidateServerConfig(Database{}, "10.0.0.1/24", 51820).has_value());
  EXPECT_TRUE(ValidateServerConfig(Database{}, "0.0.0.0/24", 0).has_value());
}

TEST(Validation, NetworkIsTheFirstTwoOctets) {
  Database db = WithServer("10.0.0.1/24", 51820);
  db.Servers.push_back(Server{});  // an address without dots blocks nothing
  static const struct {
    const char* address;
    bool available;
  } cases[] = {
      {"10.0.5.1/24", false},
      {"10.0.0.1/24", false},
      {"11.0.0.1/24", true},
      {"10.1.0.1/24", true},
      {"100.0.0.1/24", true},
      {"10", false},  // too few parts counts as used
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.available, IsNetworkAvailable(db, c.address)) << c.address;
  }
}

}  // namespace
}  // namespace tunlark::database
