/*
 * Tests the table of login sessions: how tokens are made, how long they last and when they are
 * dropped. Callers pass the time in with each call, so expiry is tested by moving that argument
 * rather than by waiting. A token can also be tied to an address, which must then match for it to
 * be accepted or removed.
 */
#include "server/sessions.h"

#include <gtest/gtest.h>

namespace tunlark::server {
namespace {

using Clock = Sessions::Clock;
const Clock::time_point kNow{std::chrono::seconds(1797854400)};

// Both conditions are needed: the search alone would accept an empty string, and the length alone
// would accept capitals.
bool IsLowerHex64(const std::string& token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Sessions, TokensAreFreshLowerHex) {
  Sessions sessions;
  std::string a = sessions.Create(kNow);
  std::string b = sessions.Create(kNow);
  EXPECT_TRUE(IsLowerHex64(a)) << a;
  EXPECT_TRUE(IsLowerHex64(b)) << b;
  EXPECT_NE(a, b);
  EXPECT_NE(NewToken(), NewToken());
}

TEST(Sessions, ValidForTwentyFourHoursNotLonger) {
  Sessions sessions;
  auto login = Clock::now();
  std::string token = sessions.Create(login);
  EXPECT_TRUE(sessions.Valid(token, login));
  // The limit is exclusive: one second short of 24 hours is still valid, exactly 24 hours is not.
  EXPECT_TRUE(sessions.Valid(token, login + std::chrono::hours(24) - std::chrono::seconds(1)));
  EXPECT_FALSE(sessions.Valid(token, login + std::chrono::hours(24)));
  // Found expired, it is gone for good, even for an earlier clock.
  EXPECT_EQ(0u, sessions.size());
  EXPECT_FALSE(sessions.Valid(token, login));
}

TEST(Sessions, UnknownAndRemovedTokensAreRefused) {
  Sessions sessions;
  EXPECT_FALSE(sessions.Valid("secret", kNow));
  EXPECT_FALSE(sessions.Valid("", kNow));
  std::string token = sessions.Create(kNow);
  sessions.Remove(token);
  EXPECT_FALSE(sessions.Valid(token, kNow));
  // Removing a token that was never issued has to be harmless.
  sessions.Remove("never-issued");
}

TEST(Sessions, BrowsersHoldSessionsOfTheirOwn) {
  Sessions sessions;
  std::string first = sessions.Create(kNow);
  std::string second = sessions.Create(kNow);
  sessions.Remove(first);
  EXPECT_FALSE(sessions.Valid(first, kNow));
  EXPECT_TRUE(sessions.Valid(second, kNow));
}

TEST(Sessions, LoginDropsExpiredEntries) {
  Sessions sessions;
  auto now = Clock::now();
  std::string old = sessions.Create(now - std::chrono::hours(25));
  // At this moment the first session is 23 hours old, so it survives and two remain. The next
  // Create sees it at 25 hours and drops it, which leaves two again.
  std::string live = sessions.Create(now - std::chrono::hours(2));
  EXPECT_EQ(2u, sessions.size());
  std::string fresh = sessions.Create(now);
  EXPECT_EQ(2u, sessions.size());
  // Asked for a time when the old session was only 23 hours old, so the refusal shows that it was
  // erased and not merely expired.
  EXPECT_FALSE(sessions.Valid(old, now - std::chrono::hours(2)));
  EXPECT_TRUE(sessions.Valid(live, now));
  EXPECT_TRUE(sessions.Valid(fresh, now));
}

TEST(Sessions, ATokenIsValidOnlyFromItsOwnAddress) {
  Sessions sessions;
  std::string token = sessions.Create("192.0.2.9", kNow);
  EXPECT_TRUE(sessions.Valid(token, "192.0.2.9", kNow));
  EXPECT_FALSE(sessions.Valid(token, "198.51.100.2", kNow));
  // Leaving the address out does not get round the binding. These refusals, and a Remove from the
  // wrong address, leave the session in place for its owner.
  EXPECT_FALSE(sessions.Valid(token, kNow));
  sessions.Remove(token, "198.51.100.2");
  EXPECT_TRUE(sessions.Valid(token, "192.0.2.9", kNow));
  sessions.Remove(token, "192.0.2.9");
  EXPECT_FALSE(sessions.Valid(token, "192.0.2.9", kNow));
}

}  // namespace
}  // namespace tunlark::server
