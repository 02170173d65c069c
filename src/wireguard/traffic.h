#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "database/models.h"
#include "database/sidestore.h"
#include "database/traffic_store.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace tunlark::wireguard {

using database::TrafficCounters;

// A client's transfer counters as `wg` reported them.
struct CounterReading {
  std::string client_id;
  TrafficCounters counters;
  // Taken just before the panel restarts the peer or its interface: the
  // counters begin again from zero after it.
  bool restarts = false;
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

// The counters of every client, in stored order, as the last pass left them
// in the records. The caller holds the database lock.
std::vector<CounterReading> ReadCounters(const database::Database& db);

// Lifetime totals and history of every client, kept in tunlark.db.
//
// Readings are queued in the order the counters were read and accounted by
// Flush. The difference to the client's reading before is added to its
// totals; a reading marked `restarts`, or a counter below the last value
// seen, means the counter began again from zero, and the new value is all
// that moved since. Differences are summed into buckets of 5 minutes (kept
// 48 hours), 1 hour (60 days) and 1 day (3 years), days from 00:00 UTC. A
// bucket is removed only when it is past its retention both by the clock
// and by the number of newer buckets, so that a clock that jumps deletes
// nothing. A client's open buckets live in its totals row, so that a pass
// writes one row per client whose counters moved; a bucket becomes a row of
// its own once the client moves traffic in a later one.
//
// The accounting in memory is what counts: it moves on when tunlark.db
// cannot be written (busy, full), and what the store lacks is written by a
// later Flush. Thread-safe.
class TrafficLedger {
 public:
  // Loads the totals of every client from `store`; both `store` and `clock`
  // must outlive the ledger.
  [[nodiscard]] static Result<std::unique_ptr<TrafficLedger>> Open(database::SideStore& store,
                                                                   const platform::Clock& clock);

  // Queues readings for the next Flush. Never waits for the store: callers
  // queue under the database lock, which keeps the readings of passes and
  // of restarts in the order they were taken.
  void Enqueue(std::vector<CounterReading> readings);

  // How many queued batches held a restart: a pass that read its counters
  // before the count moved must not queue them after the restart's.
  uint64_t Restarts() const;

  // Accounts the queued readings and writes what the store lacks in one
  // transaction. On failure the accounting stays in memory and the next
  // Flush writes it.
  [[nodiscard]] Status Flush();

  // Enqueue and Flush.
  [[nodiscard]] Status Record(std::vector<CounterReading> readings);

  // Reads everything anew from the store, after its content was replaced
  // (a restore); queued readings are dropped. On failure the ledger is
  // empty.
  [[nodiscard]] Status Reload();

  // Drops a deleted client: its queued and later readings are ignored. Its
  // rows are removed by SideStore::ForgetClient.
  void Forget(const std::string& client_id);

  // Totals and the last 24 hours for each id, in order; zeros for an id
  // without traffic.
  std::vector<TrafficSummary> Summaries(const std::vector<std::string>& client_ids) const;

  // Received + sent bytes of every client with traffic, by client id.
  std::map<std::string, int64_t> LifetimeBytes() const;

  [[nodiscard]] Result<TrafficHistory> History(const std::string& client_id,
                                               TrafficRange range) const;

 private:
  static constexpr size_t kWidths = database::kTrafficTables;

  // What the store keeps of a client, and what the ledger knows besides.
  struct ClientTraffic : database::TrafficTotals {
    int64_t key = 0;                  // traffic_totals.client; 0 until the row exists
    TrafficCounters closed_24_hours;  // closed 5-minute buckets inside the window
  };
  // A closed bucket not yet in the store: width index, start, client id.
  using BucketKey = std::tuple<size_t, int64_t, std::string>;
  // The oldest bucket start that retention must keep by count, found when
  // the newest start was `newest`.
  struct RetentionMark {
    std::optional<int64_t> newest;
    std::optional<int64_t> keep_from;
  };

  TrafficLedger(database::SideStore& store, const platform::Clock& clock)
      : store_(store), clock_(clock) {}

  void Account(const CounterReading& reading, int64_t now);
  Status Write(database::SideDb& db, int64_t now, std::vector<std::string>& inserted,
               std::unordered_map<int64_t, TrafficCounters>& closed, int64_t window);
  Status RemoveExpired(database::SideDb& db, int64_t now);
  TrafficCounters Last24Hours(const ClientTraffic& client) const;

  database::SideStore& store_;
  const platform::Clock& clock_;

  // Only the queue: Enqueue never waits for a write.
  mutable std::mutex queue_mutex_;
  std::vector<std::vector<CounterReading>> queue_;  // guarded by queue_mutex_
  std::set<std::string> forgotten_;                 // guarded by queue_mutex_
  uint64_t restarts_ = 0;                           // guarded by queue_mutex_

  mutable std::mutex mutex_;
  std::unordered_map<std::string, ClientTraffic> state_;  // guarded by mutex_
  std::set<std::string> dirty_;                           // guarded by mutex_: totals rows to write
  std::map<BucketKey, TrafficCounters> pending_;          // guarded by mutex_
  std::array<RetentionMark, kWidths> retention_{};        // guarded by mutex_
  int64_t window_start_ = 0;  // guarded by mutex_: first 5-minute bucket of the last 24 hours
};

}  // namespace tunlark::wireguard
