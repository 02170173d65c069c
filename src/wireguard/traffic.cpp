#include "wireguard/traffic.h"

#include <fmt/format.h>

#include <ctime>

namespace tunlark::wireguard {
namespace {

using database::SideDb;
using database::Statement;

struct Width {
  int64_t seconds;
  int64_t kept;  // how long its buckets are kept after they end
  const char* table;
};

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// 5 minutes, 1 hour and 1 day; each divides the next, so a 5-minute bucket
// lies inside one bucket of each wider kind.
constexpr std::array<Width, 3> kWidthTable = {{
    {300, 48 * kHour, "traffic_5m"},
    {kHour, 60 * kDay, "traffic_1h"},
    {kDay, 1096 * kDay, "traffic_1d"},
}};
constexpr int64_t kFine = kWidthTable[0].seconds;

struct RangeShape {
  size_t width;  // index into kWidthTable
  int64_t points;
};

RangeShape ShapeOf(TrafficRange range) {
  switch (range) {
    case TrafficRange::k24Hours:
      return {0, kDay / kFine};
    case TrafficRange::k30Days:
      return {1, 30 * kDay / kHour};
    case TrafficRange::k1Year:
      return {2, 365};
  }
  return {0, 0};
}

int64_t BucketStart(int64_t time, int64_t width) {
  int64_t start = time / width * width;
  return start > time ? start - width : start;
}

// The first 5-minute bucket of the 24 hours that end with the open one.
int64_t WindowStart(int64_t now) { return BucketStart(now, kFine) - (kDay - kFine); }

int64_t Moved(int64_t now, int64_t last) { return now < last ? now : now - last; }

TrafficCounters operator+(TrafficCounters a, TrafficCounters b) {
  return {a.rx + b.rx, a.tx + b.tx};
}
TrafficCounters operator-(TrafficCounters a, TrafficCounters b) {
  return {a.rx - b.rx, a.tx - b.tx};
}

constexpr const char* kTotalsColumns =
    "total_rx, total_tx, last_rx, last_tx, open_start, open_5m_rx, open_5m_tx, open_1h_rx, "
    "open_1h_tx, open_1d_rx, open_1d_tx";

// Every statement a pass may run, prepared once per pass.
struct PassStatements {
  Statement insert_totals;
  Statement update_totals;
  std::array<std::optional<Statement>, 3> add_bucket;
};

Result<PassStatements> PreparePass(SideDb& db) {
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
  PassStatements statements{std::move(*insert), std::move(*update), {}};
  for (size_t w = 0; w < kWidthTable.size(); ++w) {
    auto add = db.Prepare(fmt::format(
        "INSERT INTO {} (start, client, rx, tx) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (start, "
        "client) DO UPDATE SET rx = rx + excluded.rx, tx = tx + excluded.tx",
        kWidthTable[w].table));
    if (!add) return Fail(add.error());
    statements.add_bucket[w].emplace(std::move(*add));
  }
  return statements;
}

Status RemoveExpired(SideDb& db, int64_t now) {
  for (const auto& width : kWidthTable) {
    auto remove = db.Prepare(fmt::format("DELETE FROM {} WHERE start <= ?1", width.table));
    if (!remove) return Fail(remove.error());
    if (auto done = remove->Bind(1, now - width.kept - width.seconds).Run(); !done) return done;
  }
  return {};
}

}  // namespace

std::optional<TrafficRange> ParseTrafficRange(std::string_view text) {
  if (text == "24h") return TrafficRange::k24Hours;
  if (text == "30d") return TrafficRange::k30Days;
  if (text == "1y") return TrafficRange::k1Year;
  return std::nullopt;
}

UnixClock SystemUnixClock() {
  return [] { return static_cast<int64_t>(std::time(nullptr)); };
}

std::vector<CounterReading> ReadCounters(const database::Database& db) {
  std::vector<CounterReading> readings;
  readings.reserve(db.Clients.size());
  for (const auto& client : db.Clients) {
    readings.push_back({client.ID, {client.RxBytes, client.TxBytes}});
  }
  return readings;
}

Result<std::unique_ptr<TrafficLedger>> TrafficLedger::Open(database::SideStore& store,
                                                           UnixClock clock) {
  std::unique_ptr<TrafficLedger> ledger(new TrafficLedger(store, std::move(clock)));
  if (auto loaded = ledger->Reload(); !loaded) return Fail(loaded.error());
  return ledger;
}

Status TrafficLedger::Reload() {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  state_.clear();
  // A restored store may bring back a client deleted before.
  forgotten_.clear();
  auto loaded = store_.Transaction([&](SideDb& db) -> Status {
    auto rows =
        db.Prepare(fmt::format("SELECT client, client_id, {} FROM traffic_totals", kTotalsColumns));
    if (!rows) return Fail(rows.error());
    std::unordered_map<int64_t, ClientTraffic*> by_key;
    for (;;) {
      auto row = rows->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      ClientTraffic& client = state_[rows->Text(1)];
      client.key = rows->Int(0);
      client.total = {rows->Int(2), rows->Int(3)};
      client.last = {rows->Int(4), rows->Int(5)};
      client.open_start = rows->Int(6);
      for (size_t w = 0; w < kWidths; ++w) {
        client.open[w] = {rows->Int(7 + 2 * static_cast<int>(w)),
                          rows->Int(8 + 2 * static_cast<int>(w))};
      }
      by_key[client.key] = &client;
    }
    window_start_ = WindowStart(now);
    auto sums = db.Prepare(
        "SELECT client, sum(rx), sum(tx) FROM traffic_5m WHERE start >= ?1 AND start < ?2 "
        "GROUP BY client");
    if (!sums) return Fail(sums.error());
    sums->Bind(1, window_start_).Bind(2, window_start_ + kDay);
    for (;;) {
      auto row = sums->Step();
      if (!row) return Fail(row.error());
      if (!*row) return {};
      if (auto it = by_key.find(sums->Int(0)); it != by_key.end()) {
        it->second->closed_24_hours = {sums->Int(1), sums->Int(2)};
      }
    }
  });
  if (!loaded) state_.clear();
  return loaded;
}

Status TrafficLedger::Record(const std::vector<CounterReading>& readings) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  // Worked on a copy, so that a transaction that fails leaves no trace.
  State next = state_;
  int64_t next_window = window_start_;
  auto done = store_.Transaction(
      [&](SideDb& db) { return RecordIn(db, next, next_window, readings, now); });
  if (!done) return done;
  state_ = std::move(next);
  window_start_ = next_window;
  return {};
}

namespace {

// Moves the 24-hour window of every client's closed 5-minute buckets to
// start at `start`.
Status SlideWindow(SideDb& db, std::unordered_map<int64_t, TrafficCounters*>& closed, int64_t from,
                   int64_t start) {
  const bool slide = start > from && start - from < kDay;
  if (!slide) {
    for (auto& [key, sum] : closed) *sum = {};
  }
  auto rows = db.Prepare("SELECT client, rx, tx FROM traffic_5m WHERE start >= ?1 AND start < ?2");
  if (!rows) return Fail(rows.error());
  // Sliding takes out the buckets that left; otherwise all are summed anew.
  if (slide) {
    rows->Bind(1, from).Bind(2, start);
  } else {
    rows->Bind(1, start).Bind(2, start + kDay);
  }
  for (;;) {
    auto row = rows->Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    auto it = closed.find(rows->Int(0));
    if (it == closed.end()) continue;
    TrafficCounters bucket{rows->Int(1), rows->Int(2)};
    *it->second = slide ? *it->second - bucket : *it->second + bucket;
  }
}

// Binds parameters 2 to 12 of the totals statements.
void BindTotals(Statement& statement, const auto& client) {
  statement.Bind(2, client.total.rx).Bind(3, client.total.tx);
  statement.Bind(4, client.last.rx).Bind(5, client.last.tx);
  statement.Bind(6, client.open_start);
  for (size_t w = 0; w < client.open.size(); ++w) {
    statement.Bind(7 + 2 * static_cast<int>(w), client.open[w].rx);
    statement.Bind(8 + 2 * static_cast<int>(w), client.open[w].tx);
  }
}

}  // namespace

Status TrafficLedger::RecordIn(SideDb& db, State& next, int64_t& next_window,
                               const std::vector<CounterReading>& readings, int64_t now) const {
  auto statements = PreparePass(db);
  if (!statements) return Fail(statements.error());

  const int64_t window = WindowStart(now);
  if (window != next_window) {
    std::unordered_map<int64_t, TrafficCounters*> closed;
    for (auto& [id, client] : next) closed[client.key] = &client.closed_24_hours;
    if (auto slid = SlideWindow(db, closed, next_window, window); !slid) return slid;
    next_window = window;
  }

  const int64_t open_start = BucketStart(now, kFine);
  for (const auto& reading : readings) {
    if (forgotten_.contains(reading.client_id)) continue;
    TrafficCounters now_seen{std::max<int64_t>(reading.counters.rx, 0),
                             std::max<int64_t>(reading.counters.tx, 0)};
    auto found = next.find(reading.client_id);
    TrafficCounters last = found == next.end() ? TrafficCounters{} : found->second.last;
    TrafficCounters moved{Moved(now_seen.rx, last.rx), Moved(now_seen.tx, last.tx)};
    if (moved == TrafficCounters{} && now_seen == last) continue;

    ClientTraffic& client = next[reading.client_id];
    client.last = now_seen;
    client.total = client.total + moved;
    if (moved != TrafficCounters{} && client.open_start != open_start) {
      // The open buckets that ended become rows; the 24-hour sum takes the
      // 5-minute one when it lies inside the window.
      for (size_t w = 0; w < kWidths; ++w) {
        const int64_t width = kWidthTable[w].seconds;
        const int64_t ended = BucketStart(client.open_start, width);
        if (ended == BucketStart(open_start, width)) continue;
        if (client.open[w] != TrafficCounters{}) {
          Statement& add = *statements->add_bucket[w];
          add.Reset();
          add.Bind(1, ended)
              .Bind(2, client.key)
              .Bind(3, client.open[w].rx)
              .Bind(4, client.open[w].tx);
          if (auto added = add.Run(); !added) return added;
          if (w == 0 && ended >= window) {
            client.closed_24_hours = client.closed_24_hours + client.open[w];
          }
        }
        client.open[w] = {};
      }
      client.open_start = open_start;
    }
    if (moved != TrafficCounters{}) {
      for (auto& open : client.open) open = open + moved;
    }

    if (client.key == 0) {
      Statement& insert = statements->insert_totals;
      insert.Reset();
      insert.Bind(1, reading.client_id);
      BindTotals(insert, client);
      auto row = insert.Step();
      if (!row) return Fail(row.error());
      client.key = insert.Int(0);
      if (auto rest = insert.Run(); !rest) return rest;
    } else {
      Statement& update = statements->update_totals;
      update.Reset();
      update.Bind(1, client.key);
      BindTotals(update, client);
      if (auto updated = update.Run(); !updated) return updated;
    }
  }
  return RemoveExpired(db, now);
}

void TrafficLedger::Forget(const std::string& client_id) {
  std::lock_guard lock(mutex_);
  forgotten_.insert(client_id);
  state_.erase(client_id);
}

TrafficCounters TrafficLedger::Last24Hours(const ClientTraffic& client) const {
  TrafficCounters sum = client.closed_24_hours;
  if (BucketStart(client.open_start, kFine) >= window_start_) sum = sum + client.open[0];
  return sum;
}

std::vector<TrafficSummary> TrafficLedger::Summaries(
    const std::vector<std::string>& client_ids) const {
  std::lock_guard lock(mutex_);
  std::vector<TrafficSummary> summaries;
  summaries.reserve(client_ids.size());
  for (const auto& id : client_ids) {
    auto it = state_.find(id);
    if (it == state_.end()) {
      summaries.push_back({});
    } else {
      summaries.push_back({it->second.total, Last24Hours(it->second)});
    }
  }
  return summaries;
}

Result<TrafficHistory> TrafficLedger::History(const std::string& client_id,
                                              TrafficRange range) const {
  std::lock_guard lock(mutex_);
  const RangeShape shape = ShapeOf(range);
  const Width& width = kWidthTable[shape.width];
  const int64_t last = BucketStart(clock_(), width.seconds);
  const int64_t first = last - (shape.points - 1) * width.seconds;

  TrafficHistory history;
  history.points.reserve(static_cast<size_t>(shape.points));
  for (int64_t i = 0; i < shape.points; ++i) {
    history.points.push_back({first + i * width.seconds, {}});
  }
  auto it = state_.find(client_id);
  if (it == state_.end()) return history;
  const ClientTraffic& client = it->second;
  history.total = client.total;

  auto read = store_.Transaction([&](SideDb& db) -> Status {
    // One lookup per bucket: the rows are ordered by time, not by client.
    auto bucket = db.Prepare(
        fmt::format("SELECT rx, tx FROM {} WHERE start = ?1 AND client = ?2", width.table));
    if (!bucket) return Fail(bucket.error());
    for (auto& point : history.points) {
      bucket->Reset();
      bucket->Bind(1, point.start).Bind(2, client.key);
      auto row = bucket->Step();
      if (!row) return Fail(row.error());
      if (*row) point.counters = {bucket->Int(0), bucket->Int(1)};
    }
    return {};
  });
  if (!read) return Fail(read.error());

  const int64_t open = BucketStart(client.open_start, width.seconds);
  if (open >= first && open <= last) {
    auto& point = history.points[static_cast<size_t>((open - first) / width.seconds)];
    point.counters = point.counters + client.open[shape.width];
  }
  return history;
}

}  // namespace tunlark::wireguard
