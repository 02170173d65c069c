/*
 * Checks the rules for a server's address and port, and the report on ports already stored out of
 * range. ValidateServerConfig compares a candidate with the servers in the database and returns
 * the message of the first rule that fails, so the tests combine several faults to fix the order
 * of the rules. It judges whether a port is taken but not its range, which IsValidPort does
 * separately.
 */
#include "database/validation.h"

#include <gtest/gtest.h>

#include "fake_runner.h"

namespace tunlark::database {
namespace {

// Builds a database with one server that has only an address and a port; these are what the
// candidates collide with.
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
    // Success is turned into an empty text, so one comparison covers both outcomes; the error is
    // read only when there is one.
    EXPECT_EQ(c.want, status ? "" : status.error().message) << c.address << " " << c.port;
  }
}

TEST(Validation, EmptyDatabaseAcceptsAnyWellFormedSubnet) {
  EXPECT_TRUE(ValidateServerConfig(Database{}, "10.0.0.1/24", 51820).has_value());
  // The port's range is the endpoints' business, not the validation's.
  EXPECT_TRUE(ValidateServerConfig(Database{}, "223.255.255.1/24", 0).has_value());
}

TEST(Validation, FirstOctetOfThisHostLoopbackMulticastAndReservedIsRefused) {
  const Database db = WithServer("10.0.3.1/24", 51820);
  static const struct {
    const char* address;
    const char* want;  // empty: no error
  } cases[] = {
      {"0.0.0.0/24", "недопустимая подсеть"},
      {"0.1.2.1/24", "недопустимая подсеть"},
      {"127.0.0.1/24", "недопустимая подсеть"},
      {"224.0.0.1/24", "недопустимая подсеть"},
      {"239.1.1.1/24", "недопустимая подсеть"},
      {"240.0.0.1/24", "недопустимая подсеть"},
      {"255.255.255.255/24", "недопустимая подсеть"},
      {"1.0.0.1/24", ""},
      {"126.255.0.1/24", ""},
      {"128.0.0.1/24", ""},
      {"192.168.7.1/24", ""},
      {"223.255.255.1/24", ""},
      // The shape still decides first, the taken subnet and port after.
      {"255.0.0.1/16", "подсеть должна быть /24"},
      {"127.0.0.1", "подсеть должна быть /24"},
      {"10.0.9.1/24", "подсеть уже используется"},
  };
  for (const auto& c : cases) {
    // The port is free in every case, so the address alone decides the result.
    auto status = ValidateServerConfig(db, c.address, 51821);
    EXPECT_EQ(c.want, status ? "" : status.error().message) << c.address;
  }
  // Two faults at once, a loopback address and a taken port: the address is reported.
  auto refused_before_port = ValidateServerConfig(db, "127.0.0.1/24", 51820);
  ASSERT_FALSE(refused_before_port);
  EXPECT_EQ("недопустимая подсеть", refused_before_port.error().message);
}

TEST(Validation, PortRangeIsOneTo65535) {
  for (int64_t port : {1, 22, 51820, 65535}) EXPECT_TRUE(IsValidPort(port)) << port;
  // Large values must be compared before any narrowing: cut to 16 bits, 70000 would become 4464
  // and pass as valid.
  for (int64_t port :
       {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}, INT64_MAX, INT64_MIN}) {
    EXPECT_FALSE(IsValidPort(port)) << port;
  }
}

TEST(Validation, StoredOutOfRangePortsAreReportedOnceEach) {
  testing::LogCapture log;
  Database db = WithServer("10.0.3.1/24", 70000);
  // The line break must reach the log as \x0a, or the name could begin a log line of its own.
  db.Servers[0].Name = "office\nforged";
  db.Servers[0].Interface = "wg0";
  // The second server starts as a copy of the first, bad port included. Its port is then set to a
  // valid one, so it must not appear in the report.
  db.Servers.push_back(db.Servers[0]);
  db.Servers[1].Name = "home";
  db.Servers[1].Interface = "wg1";
  db.Servers[1].ListenPort = 51820;
  Client client;
  client.Name = "phone";
  // Port 80 between two bad ones shows that valid forwards are passed over and that the report
  // does not stop at the first bad one.
  client.PortForwards = {PortForward{0, "tcp", ""}, PortForward{80, "udp", ""},
                         PortForward{-5, "both", ""}};
  db.Clients.push_back(client);
  // Kept to show that the report only reads: bad ports are logged and stay as they are stored.
  const Database before = db;

  ReportOutOfRangePorts(db);
  EXPECT_EQ(
      (std::vector<std::string>{
          "⚠️  Порт 70000 сервера office\\x0aforged (wg0) вне диапазона 1-65535: сервер "
          "не запускается",
          "⚠️  Порт 0 проброса клиента phone вне диапазона 1-65535: проброс не применяется",
          "⚠️  Порт -5 проброса клиента phone вне диапазона 1-65535: проброс не применяется",
      }),
      log.Lines());
  EXPECT_EQ(before, db);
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
