#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::database {

// A client's optional limits, kept in tunlark.db. Times are Unix seconds.
struct ClientLimits {
  std::optional<int64_t> expires_at;
  std::optional<int64_t> quota_bytes;  // received + sent
  std::string quota_period = "total";  // "total" or "monthly"
  int quota_reset_day = 1;             // 1 to 31, for "monthly"
  // The monthly period being counted, and the client's lifetime bytes when
  // it began; for "total", the lifetime bytes when the quota was set.
  int64_t period_start = 0;
  int64_t period_base = 0;

  bool Empty() const { return !expires_at && !quota_bytes; }
  bool operator==(const ClientLimits&) const = default;
};

enum class LimitBreach { kNone, kExpired, kQuota };

// The start (00:00 UTC) of the monthly period that holds `now`: the reset
// day of this month, or of the month before when that day is still ahead. A
// day past the month's end stands for its last day.
int64_t MonthlyPeriodStart(int64_t now, int reset_day);

// Moves a monthly quota to the period that holds `now`, counting from
// `lifetime` bytes. True when it moved. A clock set back past the period's
// start moves it back as well, so that no later boundary is skipped.
bool AdvancePeriod(ClientLimits& limits, int64_t now, int64_t lifetime);

// Starts counting a new quota, or one counted a new way, from `lifetime`
// bytes at `now`.
void StartQuota(ClientLimits& limits, int64_t now, int64_t lifetime);

// Bytes counted against the quota.
int64_t QuotaUsed(const ClientLimits& limits, int64_t lifetime);

// Why the client must be off at `now`, if it must.
LimitBreach Breach(const ClientLimits& limits, int64_t now, int64_t lifetime);

// The time limits go by: the wall clock, except that a step of more than a
// day between two readings is not followed until the clock has kept its new
// time for a day, so that a clock set far ahead and back neither fires
// expiries nor moves quota periods. The first such step is logged once.
// Thread-safe.
class LimitsClock {
 public:
  static constexpr int64_t kDay = 86400;

  // The limits' time for the wall clock's reading `wall` (Unix seconds).
  int64_t Read(int64_t wall);

 private:
  std::mutex mutex_;
  std::optional<int64_t> last_wall_;  // guarded by mutex_
  int64_t offset_ = 0;                // guarded by mutex_: added to the system clock
  int64_t stepped_at_ = 0;            // guarded by mutex_: the system clock at the last step
};

// The last limits of every client read from or written to the store, for
// enforcement while the store cannot be read. Thread-safe.
class KnownLimits {
 public:
  void Remember(const std::map<std::string, ClientLimits>& all);
  void Remember(const std::string& client_id, const ClientLimits& limits);
  // Nothing until the first full read.
  std::optional<std::map<std::string, ClientLimits>> Recall() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::map<std::string, ClientLimits>> all_;  // guarded by mutex_
};

// Every stored limit, by client id.
[[nodiscard]] Result<std::map<std::string, ClientLimits>> LoadAllLimits(SideStore& store);
// Writes the client's limits; empty limits remove its row.
[[nodiscard]] Status SaveLimits(SideStore& store, std::string_view client_id,
                                const ClientLimits& limits);
// Received + sent bytes over each client's lifetime, by client id.
[[nodiscard]] Result<std::map<std::string, int64_t>> LifetimeBytes(SideStore& store);
// One client's entry of LifetimeBytes; 0 for a client without traffic.
int64_t LifetimeOf(const std::map<std::string, int64_t>& bytes, const std::string& client_id);

}  // namespace tunlark::database
