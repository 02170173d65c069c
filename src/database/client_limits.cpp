/*
 * Decides when a client's expiry or traffic quota takes effect, and keeps those limits in the side
 * store. Quotas are counted as a difference: traffic_totals gives lifetime bytes, period_base
 * holds their value when counting began, and QuotaUsed subtracts the two. AdvancePeriod has to run
 * before Breach for a monthly quota to be judged by its current period, and the caller saves the
 * changed limits through SaveLimits. LimitsClock supplies a time that resists clock jumps, and
 * KnownLimits holds a copy in memory.
 */
#include "database/client_limits.h"

#include <algorithm>
#include <ctime>

#include "platform/log.h"

namespace tunlark::database {
namespace {

// Century years are leap years only when divisible by 400: February has 29 days in 2000 but 28 in
// 1900.
int DaysInMonth(int year, int month) {  // month 0-11
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kDays[month];
}

// 00:00 UTC of `day` (clamped to the month) of `month` in `year`.
int64_t DayStart(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  // Without the clamp timegm would carry the surplus over, turning 31 April into 1 May.
  t.tm_mday = std::min(day, DaysInMonth(year, month));
  return static_cast<int64_t>(timegm(&t));
}

}  // namespace

// With reset day 31 and now on 10 March 2024, 31 March is still ahead, so the period began on the
// last day of February, the 29th.
int64_t MonthlyPeriodStart(int64_t now, int reset_day) {
  time_t t = static_cast<time_t>(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  int year = utc.tm_year + 1900;
  int month = utc.tm_mon;
  int64_t start = DayStart(year, month, reset_day);
  if (start <= now) return start;
  // Stepping back from January lands in December of the year before.
  if (--month < 0) {
    month = 11;
    --year;
  }
  return DayStart(year, month, reset_day);
}

bool AdvancePeriod(ClientLimits& limits, int64_t now, int64_t lifetime) {
  if (!limits.quota_bytes || limits.quota_period != "monthly") return false;
  int64_t start = MonthlyPeriodStart(now, limits.quota_reset_day);
  // Tested for inequality, not for a later start, so a clock set back moves the period too.
  if (start == limits.period_start) return false;
  limits.period_start = start;
  limits.period_base = lifetime;
  return true;
}

void StartQuota(ClientLimits& limits, int64_t now, int64_t lifetime) {
  // Zero makes the call below see a new period for a monthly quota. For a total quota that call
  // changes nothing and the base set here stands.
  limits.period_start = 0;
  limits.period_base = lifetime;
  (void)AdvancePeriod(limits, now, lifetime);
}

int64_t QuotaUsed(const ClientLimits& limits, int64_t lifetime) {
  // Held at zero for a lifetime total that is smaller than the base: 450 against a base of 500
  // counts as 0, not -50.
  return std::max<int64_t>(0, lifetime - limits.period_base);
}

// Call it more often than once a day, because a longer gap between two readings counts as a step.
// If the clock jumps ten days ahead, offset_ becomes about -864000 and the returned time goes on
// as before; a jump back cancels it.
int64_t LimitsClock::Read(int64_t wall) {
  std::lock_guard lock(mutex_);
  if (!last_wall_) last_wall_ = wall;
  const int64_t step = wall - *last_wall_;
  last_wall_ = wall;
  if (step > kDay || step < -kDay) {
    if (offset_ == 0) {
      platform::Logf(
          "🕰️  Системные часы сдвинулись {} на {} дн.: сроки и периоды лимитов идут по прежнему "
          "времени, пока новое не продержится сутки",
          step > 0 ? "вперёд" : "назад", (step > 0 ? step : -step) / kDay);
    }
    // Steps add up, so several jumps in a row still lead back to the original time.
    offset_ -= step;
    // Back to the time before the step.
    if (offset_ <= kDay && offset_ >= -kDay) offset_ = 0;
    // Each new step restarts the day the clock must hold before its time is accepted.
    stepped_at_ = wall;
  } else if (offset_ != 0 && wall - stepped_at_ >= kDay) {
    offset_ = 0;
    platform::Log(
        "🕰️  Системные часы сутки держат новое время: сроки и периоды лимитов идут по нему");
  }
  return wall + offset_;
}

void KnownLimits::Remember(const std::map<std::string, ClientLimits>& all) {
  std::lock_guard lock(mutex_);
  all_ = all;
}

void KnownLimits::Remember(const std::string& client_id, const ClientLimits& limits) {
  std::lock_guard lock(mutex_);
  // Before the first full read a single entry is dropped, as a map holding just that one would
  // look like the complete set.
  if (!all_) return;
  if (limits.Empty()) {
    all_->erase(client_id);
  } else {
    (*all_)[client_id] = limits;
  }
}

std::optional<std::map<std::string, ClientLimits>> KnownLimits::Recall() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can go through it while others update.
  return all_;
}

LimitBreach Breach(const ClientLimits& limits, int64_t now, int64_t lifetime) {
  // Both limits are inclusive: a client is off at the very second of expires_at, and once the used
  // bytes equal the quota. Expiry wins when both apply.
  if (limits.expires_at && *limits.expires_at <= now) return LimitBreach::kExpired;
  if (limits.quota_bytes && QuotaUsed(limits, lifetime) >= *limits.quota_bytes) {
    return LimitBreach::kQuota;
  }
  return LimitBreach::kNone;
}

Result<std::map<std::string, ClientLimits>> LoadAllLimits(SideStore& store) {
  std::map<std::string, ClientLimits> all;
  auto read = store.Transaction([&](SideDb& db) -> Status {
    return db.ForEachRow(
        "SELECT client_id, expires_at, quota_bytes, quota_period, quota_reset_day, period_start, "
        "period_base FROM client_limits",
        [&](const Statement& row) {
          ClientLimits limits;
          limits.expires_at = row.OptionalInt(1);
          limits.quota_bytes = row.OptionalInt(2);
          // NULL columns keep the struct's defaults, a "total" quota and reset day 1.
          if (!row.IsNull(3)) limits.quota_period = row.Text(3);
          if (!row.IsNull(4)) limits.quota_reset_day = static_cast<int>(row.Int(4));
          limits.period_start = row.Int(5);
          limits.period_base = row.Int(6);
          all[row.Text(0)] = limits;
        });
  });
  if (!read) return Fail(read.error());
  return all;
}

Status SaveLimits(SideStore& store, std::string_view client_id, const ClientLimits& limits) {
  return store.Transaction([&](SideDb& db) -> Status {
    // No row means no limits, so LoadAllLimits has no entry for such a client.
    if (limits.Empty()) {
      auto remove = db.Prepare("DELETE FROM client_limits WHERE client_id = ?1");
      if (!remove) return Fail(remove.error());
      return remove->Bind(1, client_id).Run();
    }
    auto upsert = db.Prepare(
        "INSERT OR REPLACE INTO client_limits (client_id, expires_at, quota_bytes, quota_period, "
        "quota_reset_day, period_start, period_base) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!upsert) return Fail(upsert.error());
    upsert->Bind(1, client_id).Bind(2, limits.expires_at).Bind(3, limits.quota_bytes);
    upsert->Bind(4, std::string_view(limits.quota_period))
        .Bind(5, int64_t{limits.quota_reset_day})
        .Bind(6, limits.period_start)
        .Bind(7, limits.period_base);
    return upsert->Run();
  });
}

Result<std::map<std::string, int64_t>> LifetimeBytes(SideStore& store) {
  std::map<std::string, int64_t> bytes;
  auto read = store.Transaction([&](SideDb& db) -> Status {
    return db.ForEachRow("SELECT client_id, total_rx + total_tx FROM traffic_totals",
                         [&](const Statement& row) { bytes[row.Text(0)] = row.Int(1); });
  });
  if (!read) return Fail(read.error());
  return bytes;
}

int64_t LifetimeOf(const std::map<std::string, int64_t>& bytes, const std::string& client_id) {
  auto it = bytes.find(client_id);
  // A client without a row in traffic_totals has moved no bytes yet.
  return it == bytes.end() ? 0 : it->second;
}

}  // namespace tunlark::database
