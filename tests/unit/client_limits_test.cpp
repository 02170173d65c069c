/*
 * Checks when a client has reached its expiry date or traffic quota, and how a monthly quota
 * starts afresh. The caller supplies the time and the client's lifetime byte count. For a monthly
 * quota, moving to a new period records that count as a base, and usage is the difference from it,
 * so the lifetime count itself is not set back.
 */
#include "database/client_limits.h"

#include <gtest/gtest.h>

#include "platform/time.h"

namespace tunlark::database {
namespace {

// The parse result is dereferenced directly, so the text must be a valid time.
int64_t At(const char* rfc3339) { return platform::ParseRFC3339(rfc3339)->seconds; }

TEST(MonthlyPeriodStart, IsTheLatestResetDayAtMidnightUtc) {
  // The reset day of this month counts only once it has begun: one second before Dec 21 the period
  // still dates from Nov 21. A day the month lacks becomes its last day, so day 31 means Feb 28 in
  // 2027, but on Feb 27 the start is still Jan 31.
  struct Case {
    const char* now;
    int day;
    const char* start;
  } cases[] = {
      {"2026-12-21T10:00:00Z", 1, "2026-12-01T00:00:00Z"},
      {"2026-12-21T10:00:00Z", 21, "2026-12-21T00:00:00Z"},
      {"2026-12-20T23:59:59Z", 21, "2026-11-21T00:00:00Z"},
      {"2027-01-05T00:00:00Z", 15, "2026-12-15T00:00:00Z"},   // across the year
      {"2027-02-28T12:00:00Z", 31, "2027-02-28T00:00:00Z"},   // short month: its last day
      {"2027-02-27T12:00:00Z", 31, "2027-01-31T00:00:00Z"},
      {"2028-02-29T00:00:00Z", 30, "2028-02-29T00:00:00Z"},   // leap year
  };
  for (const auto& c : cases) {
    EXPECT_EQ(At(c.start), MonthlyPeriodStart(At(c.now), c.day)) << c.now << " day " << c.day;
  }
}

TEST(Breach, ExpiryAndQuotaBeforeAtAndAfter) {
  ClientLimits expiring;
  expiring.expires_at = At("2027-01-01T00:00:00Z");
  ClientLimits quota;
  quota.quota_bytes = 1000;
  struct Case {
    const char* name;
    // The limits are held by reference. The temporary in the last row lives as long as the array
    // because it is bound in the brace initialiser.
    const ClientLimits& limits;
    const char* now;
    int64_t lifetime;
    LimitBreach want;
  } cases[] = {
      {"before expiry", expiring, "2026-12-31T23:59:59Z", 0, LimitBreach::kNone},
      {"at expiry", expiring, "2027-01-01T00:00:00Z", 0, LimitBreach::kExpired},
      {"after expiry", expiring, "2027-03-01T00:00:00Z", 0, LimitBreach::kExpired},
      {"under quota", quota, "2027-01-01T00:00:00Z", 999, LimitBreach::kNone},
      {"at quota", quota, "2027-01-01T00:00:00Z", 1000, LimitBreach::kQuota},
      {"over quota", quota, "2027-01-01T00:00:00Z", 5000, LimitBreach::kQuota},
      {"no limits", ClientLimits{}, "2027-01-01T00:00:00Z", 1 << 30, LimitBreach::kNone},
  };
  // Reaching a limit exactly already counts as a breach, both at the second of expiry and at 1000
  // of 1000 bytes.
  for (const auto& c : cases) EXPECT_EQ(c.want, Breach(c.limits, At(c.now), c.lifetime)) << c.name;
}

TEST(Breach, MonthlyQuotaCountsFromThePeriodAndResets) {
  ClientLimits limits;
  limits.quota_bytes = 1000;
  limits.quota_period = "monthly";
  limits.quota_reset_day = 5;
  // Set on Dec 20 with 7,000 bytes already used in the client's lifetime.
  ASSERT_TRUE(AdvancePeriod(limits, At("2026-12-20T00:00:00Z"), 7000));
  // The start is the reset day before the limit was set, Dec 5, not the day it was set.
  EXPECT_EQ(At("2026-12-05T00:00:00Z"), limits.period_start);
  // The 7,000 bytes become the base, so earlier traffic is not charged: 7000 - 7000 = 0. At 8000
  // the use is 1000, which meets the quota.
  EXPECT_EQ(0, QuotaUsed(limits, 7000));
  EXPECT_EQ(LimitBreach::kQuota, Breach(limits, At("2026-12-30T00:00:00Z"), 8000));
  // Same period: nothing moves.
  EXPECT_FALSE(AdvancePeriod(limits, At("2027-01-04T23:59:59Z"), 8000));
  // The next period starts on Jan 5 and counts from there.
  ASSERT_TRUE(AdvancePeriod(limits, At("2027-01-05T00:00:00Z"), 8200));
  // The base is now 8200, so usage is back to 0 and the breach of the last period is over.
  EXPECT_EQ(LimitBreach::kNone, Breach(limits, At("2027-01-05T00:00:01Z"), 8200));
  EXPECT_EQ(200, QuotaUsed(limits, 8400));
  // A raised allowance lets the client on again within the period.
  limits.quota_bytes = 5000;
  EXPECT_EQ(LimitBreach::kNone, Breach(limits, At("2027-01-06T00:00:00Z"), 9000));
}

TEST(Breach, TotalQuotaNeverResets) {
  ClientLimits limits;
  limits.quota_bytes = 1000;
  // Without a monthly period there is no base to move, so the whole lifetime count is charged.
  EXPECT_FALSE(AdvancePeriod(limits, At("2027-06-01T00:00:00Z"), 5000));
  EXPECT_EQ(5000, QuotaUsed(limits, 5000));
}

}  // namespace
}  // namespace tunlark::database
