/*
 * Checks how the next client address is made from a server's address and its counter. A success
 * returns the address and moves the counter past the number used, a malformed server address gives
 * empty text, and a range with nothing left gives an error.
 */
#include "database/addresses.h"

#include <gtest/gtest.h>

namespace tunlark::database {
namespace {

TEST(NextClientIP, AllocatesInsideTheServersHostRange) {
  // In a /24 the last number handed out is 254, which leaves the counter at 255 and makes the next
  // call an error. A server that is itself 254 has nothing left once its own number is passed
  // over.
  static const struct {
    const char* address;
    int64_t counter;
    const char* want;  // nullptr: an error
    int64_t counter_after;
  } cases[] = {
      {"10.8.0.1/24", 7, "10.8.0.7", 8},
      {"10.0.0.1/24", 2, "10.0.0.2", 3},
      {"10.8.0.1/24", 254, "10.8.0.254", 255},
      // The server's own number is passed over.
      {"10.8.0.5/24", 5, "10.8.0.6", 7},
      {"10.8.0.5/24", 4, "10.8.0.4", 5},
      // A counter below the host range starts at 2.
      {"10.8.0.1/24", 0, "10.8.0.2", 3},
      // Malformed addresses: empty text, counter untouched.
      {"10.8.0.1", 5, "", 5},
      {"10.8.0/24", 5, "", 5},
      {"10.8.0.1/24/8", 5, "", 5},
      // Used up: an error, counter untouched.
      {"10.8.0.1/24", 255, nullptr, 255},
      {"10.8.0.254/24", 254, nullptr, 254},
  };
  for (const auto& c : cases) {
    Server server;
    server.Address = c.address;
    server.NextClientIP = c.counter;
    auto ip = GetNextClientIP(server);
    // Empty text is a success value and takes the other branch; only nullptr stands for an error.
    if (c.want == nullptr) {
      ASSERT_FALSE(ip.has_value()) << c.address << " " << c.counter;
      EXPECT_EQ("нет свободных адресов в подсети сервера", ip.error().message);
    } else {
      ASSERT_TRUE(ip.has_value()) << c.address << " " << c.counter << ": " << ip.error().message;
      EXPECT_EQ(c.want, *ip) << c.address << " " << c.counter;
    }
    EXPECT_EQ(c.counter_after, server.NextClientIP) << c.address << " " << c.counter;
  }
}

TEST(NextClientIP, SuccessiveCallsCountUp) {
  Server server;
  server.Address = "10.0.0.1/24";
  server.NextClientIP = 2;
  // An error would appear as "?" and fail the comparison instead of stopping the test.
  EXPECT_EQ("10.0.0.2", GetNextClientIP(server).value_or("?"));
  EXPECT_EQ("10.0.0.3", GetNextClientIP(server).value_or("?"));
  EXPECT_EQ(4, server.NextClientIP);
}

}  // namespace
}  // namespace tunlark::database
