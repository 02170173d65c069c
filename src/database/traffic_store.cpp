/*
 * Reads and writes per-client traffic counters: a totals row for each client and three tables of
 * time buckets. Everything runs on a SideDb handed in by the caller, so the changes belong to the
 * caller's transaction and are kept or dropped with it. TrafficWriter prepares its statements once
 * and resets them before each reuse; the key that Insert returns is what Update, AddToBucket and
 * ReadBuckets take to name the client. Bucket starts and widths are the caller's business, as
 * nothing here aligns or checks them.
 */
#include "database/traffic_store.h"

#include <fmt/format.h>

namespace tunlark::database {
namespace {

// The position here is the `table` argument used throughout and also the index into
// TrafficTotals::open, so the order must match the 5m, 1h, 1d order of the open columns. Names are
// formatted into the SQL because SQLite cannot bind a table name; the index is not range-checked.
constexpr std::array<const char*, kTrafficTables> kTables = {"traffic_5m", "traffic_1h",
                                                             "traffic_1d"};

// This order is relied on by position: total_rx is parameter 2 in BindTotals and column 2 in
// ReadTrafficTotals, and the rest follow in step. A change here must be made in both, and in the
// UPDATE text as well.
constexpr const char* kTotalsColumns =
    "total_rx, total_tx, last_rx, last_tx, open_start, open_5m_rx, open_5m_tx, open_1h_rx, "
    "open_1h_tx, open_1d_rx, open_1d_tx";

// Binds parameters 2 to 12 of the totals statements.
void BindTotals(Statement& statement, const TrafficTotals& totals) {
  statement.Bind(2, totals.total.rx).Bind(3, totals.total.tx);
  statement.Bind(4, totals.last.rx).Bind(5, totals.last.tx);
  statement.Bind(6, totals.open_start);
  for (size_t w = 0; w < totals.open.size(); ++w) {
    // Each table takes two neighbouring parameters: index 0 binds 7 and 8, index 2 binds 11 and
    // 12.
    statement.Bind(7 + 2 * static_cast<int>(w), totals.open[w].rx);
    statement.Bind(8 + 2 * static_cast<int>(w), totals.open[w].tx);
  }
}

// The single value of a one-column query; nothing for NULL or no row.
Result<std::optional<int64_t>> OptionalValue(Statement& query) {
  auto row = query.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<int64_t>();
  // min() and max() over no rows still give one row, holding NULL, so an empty table ends up here
  // and not in the branch above.
  return query.OptionalInt(0);
}

Result<std::optional<int64_t>> OneValue(SideDb& db, const std::string& sql) {
  auto query = db.Prepare(sql);
  if (!query) return Fail(query.error());
  return OptionalValue(*query);
}

}  // namespace

Result<std::vector<TrafficTotalsRow>> ReadTrafficTotals(SideDb& db) {
  std::vector<TrafficTotalsRow> result;
  auto read =
      db.ForEachRow(fmt::format("SELECT client, client_id, {} FROM traffic_totals", kTotalsColumns),
                    [&](const Statement& row) {
                      TrafficTotalsRow& entry = result.emplace_back();
                      entry.key = row.Int(0);
                      entry.client_id = row.Text(1);
                      entry.totals.total = {row.Int(2), row.Int(3)};
                      entry.totals.last = {row.Int(4), row.Int(5)};
                      entry.totals.open_start = row.Int(6);
                      for (size_t w = 0; w < kTrafficTables; ++w) {
                        entry.totals.open[w] = {row.Int(7 + 2 * static_cast<int>(w)),
                                                row.Int(8 + 2 * static_cast<int>(w))};
                      }
                    });
  if (!read) return Fail(read.error());
  return result;
}

Result<std::vector<std::pair<int64_t, TrafficCounters>>> SumFineBuckets(SideDb& db, int64_t from,
                                                                        int64_t to) {
  // The range is half open: a bucket starting at `from` counts and one starting at `to` does not,
  // so adjoining ranges never count a bucket twice. A client without buckets in the range has no
  // entry in the result.
  auto sums = db.Prepare(
      "SELECT client, sum(rx), sum(tx) FROM traffic_5m WHERE start >= ?1 AND start < ?2 "
      "GROUP BY client");
  if (!sums) return Fail(sums.error());
  std::vector<std::pair<int64_t, TrafficCounters>> result;
  auto read = sums->Bind(1, from).Bind(2, to).ForEach([&](const Statement& row) {
    result.push_back({row.Int(0), {row.Int(1), row.Int(2)}});
  });
  if (!read) return Fail(read.error());
  return result;
}

Result<TrafficWriter> TrafficWriter::Prepare(SideDb& db) {
  // Parameter 1 is the client_id text here but the integer key in the UPDATE below; parameters 2
  // to 12 mean the same in both, which lets BindTotals serve the two.
  auto insert = db.Prepare(fmt::format(
      "INSERT INTO traffic_totals (client_id, {}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12) RETURNING client",
      kTotalsColumns));
  if (!insert) return Fail(insert.error());
  auto update = db.Prepare(
      "UPDATE traffic_totals SET total_rx = ?2, total_tx = ?3, last_rx = ?4, last_tx = ?5, "
      "open_start = ?6, open_5m_rx = ?7, open_5m_tx = ?8, open_1h_rx = ?9, open_1h_tx = ?10, "
      "open_1d_rx = ?11, open_1d_tx = ?12 WHERE client = ?1");
  if (!update) return Fail(update.error());
  TrafficWriter writer(std::move(*insert), std::move(*update));
  for (size_t w = 0; w < kTrafficTables; ++w) {
    // A second write to the same start and client adds to the row: 100 stored and 40 written make
    // 140. Callers must therefore pass only what is new, not a running total. SQLite accepts this
    // conflict target only if the table has a matching unique key.
    auto add = db.Prepare(fmt::format(
        "INSERT INTO {} (start, client, rx, tx) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (start, "
        "client) DO UPDATE SET rx = rx + excluded.rx, tx = tx + excluded.tx",
        kTables[w]));
    if (!add) return Fail(add.error());
    // Statement can be move-constructed but not assigned, so each one is built in place.
    writer.add_[w].emplace(std::move(*add));
  }
  return writer;
}

Result<int64_t> TrafficWriter::Insert(const std::string& client_id, const TrafficTotals& totals) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // comes before the binds.
  insert_.Reset();
  insert_.Bind(1, client_id);
  BindTotals(insert_, totals);
  auto row = insert_.Step();
  if (!row) return Fail(row.error());
  // Read before Run steps off the returned row.
  const int64_t key = insert_.Int(0);
  if (auto rest = insert_.Run(); !rest) return Fail(rest.error());
  return key;
}

Status TrafficWriter::Update(int64_t key, const TrafficTotals& totals) {
  update_.Reset();
  update_.Bind(1, key);
  BindTotals(update_, totals);
  return update_.Run();
}

Status TrafficWriter::AddToBucket(size_t table, int64_t start, int64_t key,
                                  TrafficCounters counters) {
  Statement& add = *add_[table];
  add.Reset();
  add.Bind(1, start).Bind(2, key).Bind(3, counters.rx).Bind(4, counters.tx);
  return add.Run();
}

Result<std::optional<int64_t>> FirstBucketStart(SideDb& db, size_t table) {
  return OneValue(db, fmt::format("SELECT min(start) FROM {}", kTables[table]));
}

Result<std::optional<int64_t>> LastBucketStart(SideDb& db, size_t table) {
  return OneValue(db, fmt::format("SELECT max(start) FROM {}", kTables[table]));
}

Result<std::optional<int64_t>> BucketStartBefore(SideDb& db, size_t table, int64_t from,
                                                 int64_t steps) {
  auto before =
      db.Prepare(fmt::format("SELECT max(start) FROM {} WHERE start < ?1", kTables[table]));
  if (!before) return Fail(before.error());
  // Goes back over starts that exist, not over fixed intervals, so gaps do not count as steps.
  // With starts 100, 200 and 300 and `from` 300, two steps give 100 and three give nothing; zero
  // steps give `from` itself, whether or not it is stored.
  std::optional<int64_t> start = from;
  for (int64_t n = 0; n < steps && start; ++n) {
    before->Reset();
    before->Bind(1, *start);
    auto older = OptionalValue(*before);
    if (!older) return Fail(older.error());
    start = *older;
  }
  return start;
}

Status RemoveBuckets(SideDb& db, size_t table, int64_t through, int64_t keep_from) {
  // Both limits must hold, so the lower one decides: `through` is included and `keep_from` is not.
  // With `through` 500 and `keep_from` 300, the bucket at 300 stays; with `through` 200, the one
  // at 200 goes.
  auto remove =
      db.Prepare(fmt::format("DELETE FROM {} WHERE start <= ?1 AND start < ?2", kTables[table]));
  if (!remove) return Fail(remove.error());
  return remove->Bind(1, through).Bind(2, keep_from).Run();
}

Result<std::vector<TrafficCounters>> ReadBuckets(SideDb& db, size_t table, int64_t key,
                                                 int64_t first, int64_t width, size_t count) {
  // One lookup per bucket: the rows are ordered by time, not by client.
  auto bucket = db.Prepare(
      fmt::format("SELECT rx, tx FROM {} WHERE start = ?1 AND client = ?2", kTables[table]));
  if (!bucket) return Fail(bucket.error());
  // The result has `count` entries in time order, and a bucket without a row keeps its default
  // entry, so positions stay tied to times.
  std::vector<TrafficCounters> counters(count);
  for (size_t i = 0; i < count; ++i) {
    bucket->Reset();
    // The start must match a stored one exactly: with `first` 600 and `width` 300, entry 2 is
    // looked up at 1200. A `first` that is off the stored grid finds no rows and raises no error.
    bucket->Bind(1, first + static_cast<int64_t>(i) * width).Bind(2, key);
    auto row = bucket->Step();
    if (!row) return Fail(row.error());
    if (*row) counters[i] = {bucket->Int(0), bucket->Int(1)};
  }
  return counters;
}

}  // namespace tunlark::database
