#include "wireguard/traffic.h"

#include <fmt/format.h>

#include <algorithm>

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

}  // namespace

std::optional<TrafficRange> ParseTrafficRange(std::string_view text) {
  if (text == "24h") return TrafficRange::k24Hours;
  if (text == "30d") return TrafficRange::k30Days;
  if (text == "1y") return TrafficRange::k1Year;
  return std::nullopt;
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
                                                           const platform::Clock& clock) {
  std::unique_ptr<TrafficLedger> ledger(new TrafficLedger(store, clock));
  if (auto loaded = ledger->Reload(); !loaded) return Fail(loaded.error());
  return ledger;
}

Status TrafficLedger::Reload() {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard queue_lock(queue_mutex_);
    queue_.clear();
    // A restored store may bring back a client deleted before.
    forgotten_.clear();
  }
  const int64_t now = platform::UnixSeconds(clock_.Wall());
  state_.clear();
  dirty_.clear();
  pending_.clear();
  retention_ = {};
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

void TrafficLedger::Enqueue(std::vector<CounterReading> readings) {
  if (readings.empty()) return;
  std::lock_guard lock(queue_mutex_);
  if (std::any_of(readings.begin(), readings.end(), [](const auto& r) { return r.restarts; })) {
    ++restarts_;
  }
  queue_.push_back(std::move(readings));
}

uint64_t TrafficLedger::Restarts() const {
  std::lock_guard lock(queue_mutex_);
  return restarts_;
}

Status TrafficLedger::Record(std::vector<CounterReading> readings) {
  Enqueue(std::move(readings));
  return Flush();
}

void TrafficLedger::Account(const CounterReading& reading, int64_t now) {
  const TrafficCounters now_seen{std::max<int64_t>(reading.counters.rx, 0),
                                 std::max<int64_t>(reading.counters.tx, 0)};
  auto found = state_.find(reading.client_id);
  const TrafficCounters last = found == state_.end() ? TrafficCounters{} : found->second.last;
  const TrafficCounters moved{Moved(now_seen.rx, last.rx), Moved(now_seen.tx, last.tx)};
  const TrafficCounters next_last = reading.restarts ? TrafficCounters{} : now_seen;
  if (moved == TrafficCounters{} && next_last == last) return;

  ClientTraffic& client = state_[reading.client_id];
  client.last = next_last;
  client.total = client.total + moved;
  const int64_t open_start = BucketStart(now, kFine);
  if (moved != TrafficCounters{} && client.open_start != open_start) {
    // The open buckets that ended wait for the next write as rows; the
    // 24-hour sum takes the 5-minute one when it lies inside the window.
    for (size_t w = 0; w < kWidths; ++w) {
      const int64_t width = kWidthTable[w].seconds;
      const int64_t ended = BucketStart(client.open_start, width);
      if (ended == BucketStart(open_start, width)) continue;
      if (client.open[w] != TrafficCounters{}) {
        TrafficCounters& bucket = pending_[BucketKey{w, ended, reading.client_id}];
        bucket = bucket + client.open[w];
        if (w == 0 && ended >= window_start_) {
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
  dirty_.insert(reading.client_id);
}

Status TrafficLedger::Flush() {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<CounterReading>> queued;
  std::set<std::string> forgotten;
  {
    std::lock_guard queue_lock(queue_mutex_);
    queued.swap(queue_);
    forgotten = forgotten_;
  }
  const int64_t now = platform::UnixSeconds(clock_.Wall());
  for (const auto& readings : queued) {
    for (const auto& reading : readings) {
      if (!forgotten.contains(reading.client_id)) Account(reading, now);
    }
  }
  for (const auto& id : forgotten) {
    state_.erase(id);
    dirty_.erase(id);
  }
  std::erase_if(pending_,
                [&](const auto& entry) { return forgotten.contains(std::get<2>(entry.first)); });

  const int64_t window = WindowStart(now);
  if (dirty_.empty() && pending_.empty() && window == window_start_) return {};
  std::vector<std::string> inserted;
  std::unordered_map<int64_t, TrafficCounters> closed;
  auto written =
      store_.Transaction([&](SideDb& db) { return Write(db, now, inserted, closed, window); });
  if (!written) {
    // Rows inserted by the rolled-back transaction do not exist.
    for (const auto& id : inserted) {
      if (auto it = state_.find(id); it != state_.end()) it->second.key = 0;
    }
    retention_ = {};
    return written;
  }
  dirty_.clear();
  pending_.clear();
  if (window != window_start_) {
    for (auto& [id, client] : state_) {
      if (client.key == 0) continue;
      auto it = closed.find(client.key);
      if (it != closed.end()) client.closed_24_hours = it->second;
    }
    window_start_ = window;
  }
  return {};
}

namespace {

// Moves the 24-hour window of every client's closed 5-minute buckets from
// `from` to `start`: `closed` holds the sums for the window at `from`.
Status SlideWindow(SideDb& db, std::unordered_map<int64_t, TrafficCounters>& closed, int64_t from,
                   int64_t start) {
  const bool slide = start > from && start - from < kDay;
  if (!slide) {
    for (auto& [key, sum] : closed) sum = {};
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
    it->second = slide ? it->second - bucket : it->second + bucket;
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

// The single value of a one-column query; nothing for NULL or no row.
Result<std::optional<int64_t>> OptionalValue(Statement& query) {
  auto row = query.Step();
  if (!row) return Fail(row.error());
  if (!*row || query.IsNull(0)) return std::optional<int64_t>();
  return std::optional<int64_t>(query.Int(0));
}

}  // namespace

Status TrafficLedger::Write(SideDb& db, int64_t now, std::vector<std::string>& inserted,
                            std::unordered_map<int64_t, TrafficCounters>& closed, int64_t window) {
  auto statements = PreparePass(db);
  if (!statements) return Fail(statements.error());
  for (const auto& id : dirty_) {
    auto it = state_.find(id);
    if (it == state_.end()) continue;
    ClientTraffic& client = it->second;
    if (client.key == 0) {
      Statement& insert = statements->insert_totals;
      insert.Reset();
      insert.Bind(1, id);
      BindTotals(insert, client);
      auto row = insert.Step();
      if (!row) return Fail(row.error());
      client.key = insert.Int(0);
      inserted.push_back(id);
      if (auto rest = insert.Run(); !rest) return rest;
    } else {
      Statement& update = statements->update_totals;
      update.Reset();
      update.Bind(1, client.key);
      BindTotals(update, client);
      if (auto updated = update.Run(); !updated) return updated;
    }
  }
  for (const auto& [bucket, counters] : pending_) {
    const auto& [w, start, id] = bucket;
    auto it = state_.find(id);
    if (it == state_.end() || it->second.key == 0) continue;
    Statement& add = *statements->add_bucket[w];
    add.Reset();
    add.Bind(1, start).Bind(2, it->second.key).Bind(3, counters.rx).Bind(4, counters.tx);
    if (auto added = add.Run(); !added) return added;
  }
  if (window != window_start_) {
    for (const auto& [id, client] : state_) {
      if (client.key != 0) closed[client.key] = client.closed_24_hours;
    }
    if (auto slid = SlideWindow(db, closed, window_start_, window); !slid) return slid;
  }
  return RemoveExpired(db, now);
}

Status TrafficLedger::RemoveExpired(SideDb& db, int64_t now) {
  for (size_t w = 0; w < kWidths; ++w) {
    const Width& width = kWidthTable[w];
    const int64_t by_clock = now - width.kept - width.seconds;
    auto oldest = db.Prepare(fmt::format("SELECT min(start) FROM {}", width.table));
    if (!oldest) return Fail(oldest.error());
    auto first = OptionalValue(*oldest);
    if (!first) return Fail(first.error());
    if (!*first || **first > by_clock) continue;

    // The newest `kept / seconds` bucket starts stay whatever the clock says.
    auto newest = db.Prepare(fmt::format("SELECT max(start) FROM {}", width.table));
    if (!newest) return Fail(newest.error());
    auto last = OptionalValue(*newest);
    if (!last) return Fail(last.error());
    RetentionMark& mark = retention_[w];
    if (mark.newest != *last) {
      mark = {*last, *last};
      auto before =
          db.Prepare(fmt::format("SELECT max(start) FROM {} WHERE start < ?1", width.table));
      if (!before) return Fail(before.error());
      for (int64_t n = 1; n < width.kept / width.seconds && mark.keep_from; ++n) {
        before->Reset();
        before->Bind(1, *mark.keep_from);
        auto older = OptionalValue(*before);
        if (!older) return Fail(older.error());
        mark.keep_from = *older;
      }
    }
    if (!mark.keep_from) continue;
    auto remove =
        db.Prepare(fmt::format("DELETE FROM {} WHERE start <= ?1 AND start < ?2", width.table));
    if (!remove) return Fail(remove.error());
    if (auto done = remove->Bind(1, by_clock).Bind(2, *mark.keep_from).Run(); !done) return done;
  }
  return {};
}

void TrafficLedger::Forget(const std::string& client_id) {
  std::lock_guard lock(queue_mutex_);
  forgotten_.insert(client_id);
}

TrafficCounters TrafficLedger::Last24Hours(const ClientTraffic& client) const {
  TrafficCounters sum = client.closed_24_hours;
  if (BucketStart(client.open_start, kFine) >= window_start_) sum = sum + client.open[0];
  return sum;
}

std::vector<TrafficSummary> TrafficLedger::Summaries(
    const std::vector<std::string>& client_ids) const {
  std::lock_guard lock(mutex_);
  std::lock_guard queue_lock(queue_mutex_);
  std::vector<TrafficSummary> summaries;
  summaries.reserve(client_ids.size());
  for (const auto& id : client_ids) {
    auto it = state_.find(id);
    if (it == state_.end() || forgotten_.contains(id)) {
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
  const int64_t last = BucketStart(platform::UnixSeconds(clock_.Wall()), width.seconds);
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

  auto read = client.key == 0 ? Status{} : store_.Transaction([&](SideDb& db) -> Status {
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

  auto add = [&](int64_t start, TrafficCounters counters) {
    if (start < first || start > last) return;
    auto& point = history.points[static_cast<size_t>((start - first) / width.seconds)];
    point.counters = point.counters + counters;
  };
  // Closed buckets that the store does not hold yet.
  for (const auto& [bucket, counters] : pending_) {
    if (std::get<0>(bucket) == shape.width && std::get<2>(bucket) == client_id) {
      add(std::get<1>(bucket), counters);
    }
  }
  add(BucketStart(client.open_start, width.seconds), client.open[shape.width]);
  return history;
}

std::map<std::string, int64_t> TrafficLedger::LifetimeBytes() const {
  std::lock_guard lock(mutex_);
  std::lock_guard queue_lock(queue_mutex_);
  std::map<std::string, int64_t> bytes;
  for (const auto& [id, client] : state_) {
    if (!forgotten_.contains(id)) bytes[id] = client.total.rx + client.total.tx;
  }
  return bytes;
}

}  // namespace tunlark::wireguard
