/*
 * Tests the limiter that blocks an address after repeated failed logins. The caller passes the
 * time in, so minutes go by without waiting. Failed records a failure and returns true when it
 * brings on a block, Allowed tells whether an address may try at that time, and Succeeded forgets
 * the address. With the default limits, five failures within fifteen minutes block.
 */
#include "server/login_limit.h"

#include <gtest/gtest.h>

namespace tunlark::server {
namespace {

using Clock = LoginLimiter::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(LoginLimiter, FiveFailuresBlockUntilFifteenMinutesAfterTheLast) {
  LoginLimiter limiter;
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(limiter.Allowed("192.0.2.7", t0 + minutes(i))) << i;
    EXPECT_FALSE(limiter.Failed("192.0.2.7", t0 + minutes(i))) << i;
  }
  EXPECT_TRUE(limiter.Allowed("192.0.2.7", t0 + minutes(4)));
  EXPECT_TRUE(limiter.Failed("192.0.2.7", t0 + minutes(4)));
  EXPECT_FALSE(limiter.Allowed("192.0.2.7", t0 + minutes(4)));
  // The last failure was at minute 4, so the block ends at 4 + 15 = 19: one second earlier is
  // still refused, minute 19 itself is allowed.
  EXPECT_FALSE(limiter.Allowed("192.0.2.7", t0 + minutes(19) - seconds(1)));
  EXPECT_TRUE(limiter.Allowed("192.0.2.8", t0 + minutes(5)));
  EXPECT_TRUE(limiter.Allowed("192.0.2.7", t0 + minutes(19)));
  // The old failures have left the window: one more is not a block.
  EXPECT_FALSE(limiter.Failed("192.0.2.7", t0 + minutes(19)));
  EXPECT_TRUE(limiter.Allowed("192.0.2.7", t0 + minutes(19)));
}

TEST(LoginLimiter, FailuresOutsideTheWindowDoNotAddUp) {
  LoginLimiter limiter;
  const auto t0 = Clock::now();
  // At one failure each 4 minutes, a 15-minute window holds four at most: when the one at minute
  // 16 comes, the one at minute 0 has left.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(limiter.Failed("a", t0 + minutes(4 * i))) << i;
    EXPECT_TRUE(limiter.Allowed("a", t0 + minutes(4 * i))) << i;
  }
}

TEST(LoginLimiter, ASuccessClearsTheCount) {
  LoginLimiter limiter;
  const auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) limiter.Failed("a", t0);
  limiter.Succeeded("a");
  // The entry is removed, not just set to zero, so it takes no room in the table.
  EXPECT_EQ(0u, limiter.size());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.Failed("a", t0)) << i;
  EXPECT_TRUE(limiter.Allowed("a", t0));
}

TEST(LoginLimiter, TheTableDropsTheOldestAddress) {
  // Two failures block, for 900 seconds, and the table holds three addresses.
  LoginLimiter limiter({2, seconds(900), 3});
  const auto t0 = Clock::now();
  limiter.Failed("a", t0);
  limiter.Failed("a", t0);
  limiter.Failed("b", t0 + seconds(1));
  limiter.Failed("c", t0 + seconds(2));
  limiter.Failed("b", t0 + seconds(3));  // b is now newer than c
  EXPECT_FALSE(limiter.Allowed("a", t0 + seconds(3)));
  EXPECT_FALSE(limiter.Allowed("b", t0 + seconds(3)));
  // By last failure the order is now a, c, b. Adding d drops a, and adding e drops c, which leaves
  // b, d and e with b still blocked.
  limiter.Failed("d", t0 + seconds(4));
  limiter.Failed("e", t0 + seconds(5));
  EXPECT_EQ(3u, limiter.size());
  EXPECT_TRUE(limiter.Allowed("a", t0 + seconds(5)));  // dropped first
  EXPECT_FALSE(limiter.Allowed("b", t0 + seconds(5)));
}

}  // namespace
}  // namespace tunlark::server
