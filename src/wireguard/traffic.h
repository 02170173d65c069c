#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/models.h"
#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::wireguard {

struct TrafficCounters {
  int64_t rx = 0;  // received by this host from the client
  int64_t tx = 0;  // sent by this host to the client
  bool operator==(const TrafficCounters&) const = default;
};

// A client's transfer counters as a statistics pass left them.
struct CounterReading {
  std::string client_id;
  TrafficCounters counters;
};

// The spans a client's history is asked for, each with its bucket width.
enum class TrafficRange { k24Hours, k30Days, k1Year };

// "24h", "30d" or "1y"; nothing for any other text.
std::optional<TrafficRange> ParseTrafficRange(std::string_view text);

// One bucket of history: what moved from `start` (Unix seconds) on.
struct TrafficPoint {
  int64_t start = 0;
  TrafficCounters counters;
  bool operator==(const TrafficPoint&) const = default;
};

struct TrafficHistory {
  TrafficCounters total;
  std::vector<TrafficPoint> points;  // every bucket of the range, oldest first
};

struct TrafficSummary {
  TrafficCounters total;
  TrafficCounters last_24_hours;
};

// Seconds since the Unix epoch; tests pass a clock they move by hand.
using UnixClock = std::function<int64_t()>;
UnixClock SystemUnixClock();

// The counters of every client, in stored order. The caller holds the
// database lock; the copy lets the accounting run after it is released.
std::vector<CounterReading> ReadCounters(const database::Database& db);

// Lifetime totals and history of every client, kept in tunlark.db.
//
// Each pass hands in the counters `wg` reports. The difference to the
// counters of the pass before is added to the client's totals; a counter
// below the last value seen means the interface started again, and the
// new value is all that moved since. Differences are summed into buckets of
// 5 minutes (kept 48 hours), 1 hour (60 days) and 1 day (3 years), days
// from 00:00 UTC. A client's open buckets live in its totals row, so that a
// pass writes one row per client whose counters moved; a bucket becomes a
// row of its own once the client moves traffic in a later one.
//
// Thread-safe; Record runs on one thread at a time in pass order.
class TrafficLedger {
 public:
  // Loads the totals of every client from `store`, which must outlive the
  // ledger.
  [[nodiscard]] static Result<std::unique_ptr<TrafficLedger>> Open(database::SideStore& store,
                                                                   UnixClock clock);

  // Accounts one pass's readings in one transaction. On failure nothing is
  // kept, and the next pass counts the same traffic again.
  [[nodiscard]] Status Record(const std::vector<CounterReading>& readings);

  // Reads everything anew from the store, after its content was replaced
  // (a restore). On failure the ledger is empty.
  [[nodiscard]] Status Reload();

  // Drops a deleted client: later readings of it, from passes already under
  // way, are ignored. Its rows are removed by SideStore::ForgetClient.
  void Forget(const std::string& client_id);

  // Totals and the last 24 hours for each id, in order; zeros for an id
  // without traffic.
  std::vector<TrafficSummary> Summaries(const std::vector<std::string>& client_ids) const;

  [[nodiscard]] Result<TrafficHistory> History(const std::string& client_id,
                                               TrafficRange range) const;

 private:
  static constexpr size_t kWidths = 3;

  struct ClientTraffic {
    int64_t key = 0;  // traffic_totals.client; 0 until the row exists
    TrafficCounters total;
    TrafficCounters last;
    int64_t open_start = 0;  // start of the open 5-minute bucket
    std::array<TrafficCounters, kWidths> open{};
    TrafficCounters closed_24_hours;  // rows of traffic_5m inside the window
  };
  using State = std::unordered_map<std::string, ClientTraffic>;

  TrafficLedger(database::SideStore& store, UnixClock clock)
      : store_(store), clock_(std::move(clock)) {}

  Status RecordIn(database::SideDb& db, State& next, int64_t& next_window,
                  const std::vector<CounterReading>& readings, int64_t now) const;
  TrafficCounters Last24Hours(const ClientTraffic& client) const;

  database::SideStore& store_;
  UnixClock clock_;
  mutable std::mutex mutex_;
  State state_;                      // guarded by mutex_
  std::set<std::string> forgotten_;  // guarded by mutex_
  int64_t window_start_ = 0;  // guarded by mutex_: first 5-minute bucket of the last 24 hours
};

}  // namespace tunlark::wireguard
