#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::database {

struct TrafficCounters {
  int64_t rx = 0;  // received by this host from the client
  int64_t tx = 0;  // sent by this host to the client
  bool operator==(const TrafficCounters&) const = default;
};

// The bucket tables of tunlark.db, finest first: 5 minutes, 1 hour, 1 day.
inline constexpr size_t kTrafficTables = 3;

// What a row of traffic_totals holds of a client besides its id: lifetime
// totals, the last counters seen and the open bucket of each table.
struct TrafficTotals {
  TrafficCounters total;
  TrafficCounters last;
  int64_t open_start = 0;  // start of the open 5-minute bucket
  std::array<TrafficCounters, kTrafficTables> open{};
};

struct TrafficTotalsRow {
  int64_t key = 0;  // traffic_totals.client, the key of the bucket rows
  std::string client_id;
  TrafficTotals totals;
};

// Every row of traffic_totals.
Result<std::vector<TrafficTotalsRow>> ReadTrafficTotals(SideDb& db);

// Per totals key, the sums of the 5-minute buckets that start in [from, to).
Result<std::vector<std::pair<int64_t, TrafficCounters>>> SumFineBuckets(SideDb& db, int64_t from,
                                                                        int64_t to);

// The statements of one write of the traffic ledger, prepared once.
class TrafficWriter {
 public:
  static Result<TrafficWriter> Prepare(SideDb& db);

  // The totals row of a client that has none yet; its new key.
  Result<int64_t> Insert(const std::string& client_id, const TrafficTotals& totals);
  Status Update(int64_t key, const TrafficTotals& totals);
  // Adds `counters` to the bucket of `table` at `start`, making it if needed.
  Status AddToBucket(size_t table, int64_t start, int64_t key, TrafficCounters counters);

 private:
  TrafficWriter(Statement insert, Statement update)
      : insert_(std::move(insert)), update_(std::move(update)) {}

  Statement insert_;
  Statement update_;
  std::array<std::optional<Statement>, kTrafficTables> add_;
};

// The earliest and the latest bucket start of `table`; nothing when it has
// no rows.
Result<std::optional<int64_t>> FirstBucketStart(SideDb& db, size_t table);
Result<std::optional<int64_t>> LastBucketStart(SideDb& db, size_t table);

// The bucket start `steps` distinct starts before `from` in `table`; nothing
// when there are fewer.
Result<std::optional<int64_t>> BucketStartBefore(SideDb& db, size_t table, int64_t from,
                                                 int64_t steps);

// Removes the buckets of `table` that start at or before `through` and
// before `keep_from`.
Status RemoveBuckets(SideDb& db, size_t table, int64_t through, int64_t keep_from);

// The counters of the client `key` in `count` buckets of `table` from
// `first` on, `width` seconds apart; zeros where there is no row.
Result<std::vector<TrafficCounters>> ReadBuckets(SideDb& db, size_t table, int64_t key,
                                                 int64_t first, int64_t width, size_t count);

}  // namespace tunlark::database
