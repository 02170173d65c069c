/*
 * Turns cumulative receive and transmit counters into per-client totals and a bucketed history.
 * Enqueue only queues readings; Flush passes them through Account, which updates totals, open
 * buckets and a 24-hour sum in memory, and then has Write store the changes in one transaction.
 * Ended buckets wait in pending_ until a write succeeds, so a failed one loses nothing and is
 * repeated by the next Flush. mutex_ guards the ledger state and queue_mutex_ the queue, the
 * restart count and the forgotten ids; where both are needed, mutex_ is taken first.
 */
#include "wireguard/traffic.h"

#include <fmt/format.h>

#include <algorithm>

namespace tunlark::wireguard {
namespace {

using database::SideDb;

struct Width {
  int64_t seconds;
  int64_t kept;  // how long its buckets are kept after they end
};

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// 5 minutes, 1 hour and 1 day, in the order of the store's bucket tables;
// each divides the next, so a 5-minute bucket lies inside one bucket of each
// wider kind.
constexpr std::array<Width, database::kTrafficTables> kWidthTable = {{
    {300, 48 * kHour},
    {kHour, 60 * kDay},
    {kDay, 1096 * kDay},
}};
constexpr int64_t kFine = kWidthTable[0].seconds;

struct RangeShape {
  size_t width;  // index into kWidthTable
  int64_t points;
};

// The point count includes the bucket still open: 24 hours give 86400 / 300 = 288 points and 30
// days give 720 hourly ones.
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

// Rounds down for negative times too. Division truncates toward zero, so -1 with width 300 first
// gives 0 and is then moved back to -300.
int64_t BucketStart(int64_t time, int64_t width) {
  int64_t start = time / width * width;
  return start > time ? start - width : start;
}

// The first 5-minute bucket of the 24 hours that end with the open one.
int64_t WindowStart(int64_t now) { return BucketStart(now, kFine) - (kDay - kFine); }

// A counter below its last value has started over, so all of it is new: from 1000 to 1500 moves
// 500, from 1000 to 200 moves 200.
int64_t Moved(int64_t now, int64_t last) { return now < last ? now : now - last; }

TrafficCounters operator+(TrafficCounters a, TrafficCounters b) {
  return {a.rx + b.rx, a.tx + b.tx};
}
TrafficCounters operator-(TrafficCounters a, TrafficCounters b) {
  return {a.rx - b.rx, a.tx - b.tx};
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

// The first load happens before a caller gets the ledger, so window_start_ is set before any Flush
// can compare against it.
Result<std::unique_ptr<TrafficLedger>> TrafficLedger::Open(database::SideStore& store,
                                                           const platform::Clock& clock) {
  std::unique_ptr<TrafficLedger> ledger(new TrafficLedger(store, clock));
  if (auto loaded = ledger->Reload(); !loaded) return Fail(loaded.error());
  return ledger;
}

// Rebuilds the state from the store and drops what was only in memory, including queued readings
// and unwritten buckets. The restart count is kept.
Status TrafficLedger::Reload() {
  std::lock_guard lock(mutex_);
  {
    // The queue lock is released before the store is read, so Enqueue does not wait for the
    // transaction.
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
    auto rows = database::ReadTrafficTotals(db);
    if (!rows) return Fail(rows.error());
    // Points into state_, so the elements must stay in place while later rows are inserted.
    std::unordered_map<int64_t, ClientTraffic*> by_key;
    for (auto& row : *rows) {
      ClientTraffic& client = state_[row.client_id];
      client.key = row.key;
      static_cast<database::TrafficTotals&>(client) = row.totals;
      by_key[client.key] = &client;
    }
    window_start_ = WindowStart(now);
    auto sums = database::SumFineBuckets(db, window_start_, window_start_ + kDay);
    if (!sums) return Fail(sums.error());
    for (const auto& [key, sum] : *sums) {
      if (auto it = by_key.find(key); it != by_key.end()) it->second->closed_24_hours = sum;
    }
    return {};
  });
  // A failure midway may have loaded some clients already; a partial state must not remain.
  if (!loaded) state_.clear();
  return loaded;
}

// Takes only the queue lock, so it can run while Flush is busy with the store. A batch raises the
// restart count by one at most, however many of its readings carry the flag.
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

// Also flushes whatever others have queued. An error means the write failed; the readings are
// already accounted and must not be recorded again.
Status TrafficLedger::Record(std::vector<CounterReading> readings) {
  Enqueue(std::move(readings));
  return Flush();
}

// Expects mutex_ to be held. A reading with `restarts` set is the last before its counter returns
// to zero, so `last` becomes zero. After 1000 with the flag, a reading of 1800 then counts as 1800
// and not as 800, which Moved could not tell by itself.
void TrafficLedger::Account(const CounterReading& reading, int64_t now) {
  const TrafficCounters now_seen{std::max<int64_t>(reading.counters.rx, 0),
                                 std::max<int64_t>(reading.counters.tx, 0)};
  auto found = state_.find(reading.client_id);
  const TrafficCounters last = found == state_.end() ? TrafficCounters{} : found->second.last;
  const TrafficCounters moved{Moved(now_seen.rx, last.rx), Moved(now_seen.tx, last.tx)};
  const TrafficCounters next_last = reading.restarts ? TrafficCounters{} : now_seen;
  // An idle client is not marked dirty, and an unknown one with zero counters gets no entry.
  if (moved == TrafficCounters{} && next_last == last) return;

  ClientTraffic& client = state_[reading.client_id];
  client.last = next_last;
  client.total = client.total + moved;
  // Buckets roll over only when traffic arrives, so an idle client keeps old open buckets, and
  // readers must place them by open_start.
  const int64_t open_start = BucketStart(now, kFine);
  if (moved != TrafficCounters{} && client.open_start != open_start) {
    // The open buckets that ended wait for the next write as rows; the
    // 24-hour sum takes the 5-minute one when it lies inside the window.
    for (size_t w = 0; w < kWidths; ++w) {
      const int64_t width = kWidthTable[w].seconds;
      // Going from 10:55 to 11:00 ends the 5-minute and the hour bucket, while the day bucket
      // stays open.
      const int64_t ended = BucketStart(client.open_start, width);
      if (ended == BucketStart(open_start, width)) continue;
      if (client.open[w] != TrafficCounters{}) {
        // Added rather than assigned: if the clock steps back, the same bucket can end twice
        // before a write.
        TrafficCounters& bucket = pending_[BucketKey{w, ended, reading.client_id}];
        bucket = bucket + client.open[w];
        // window_start_ is still the window of the last successful write; Write later takes out
        // what has left it.
        if (w == 0 && ended >= window_start_) {
          client.closed_24_hours = client.closed_24_hours + client.open[w];
        }
      }
      client.open[w] = {};
    }
    client.open_start = open_start;
  }
  if (moved != TrafficCounters{}) {
    // The widths count the same bytes independently of each other.
    for (auto& open : client.open) open = open + moved;
  }
  dirty_.insert(reading.client_id);
}

// Holds mutex_ through the store transaction but the queue lock only for the swap. The forgotten
// ids are copied, not cleared, so late readings of a deleted client are dropped by later flushes
// too.
Status TrafficLedger::Flush() {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<CounterReading>> queued;
  std::set<std::string> forgotten;
  {
    std::lock_guard queue_lock(queue_mutex_);
    queued.swap(queue_);
    forgotten = forgotten_;
  }
  // One time serves the whole queue: traffic falls into the bucket of the flush, not of the moment
  // it was queued.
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
  // A moved window calls for a write even without traffic, to slide the sums and remove expired
  // buckets.
  if (dirty_.empty() && pending_.empty() && window == window_start_) return {};
  std::vector<std::string> inserted;
  std::unordered_map<int64_t, TrafficCounters> closed;
  auto written =
      store_.Transaction([&](SideDb& db) { return Write(db, now, inserted, closed, window); });
  if (!written) {
    // Rows inserted by the rolled-back transaction do not exist.
    for (const auto& id : inserted) {
      // Write sets keys directly in state_. Key 0 makes the next Flush insert the row again
      // instead of updating one that is not there.
      if (auto it = state_.find(id); it != state_.end()) it->second.key = 0;
    }
    // The marks may have been computed from rows that were rolled back.
    retention_ = {};
    return written;
  }
  dirty_.clear();
  pending_.clear();
  if (window != window_start_) {
    // The new sums are taken over only after the commit, so that they always match window_start_.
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
  // A step from 0 to 300 only subtracts the bucket at 0. A clock that went back, or a jump of a
  // day or more, leaves nothing to subtract from.
  const bool slide = start > from && start - from < kDay;
  if (!slide) {
    // Clients without buckets in the new window are missing from the sums below and would
    // otherwise keep their old value.
    for (auto& [key, sum] : closed) sum = {};
  }
  // Sliding takes out the buckets that left; otherwise all are summed anew.
  auto sums = slide ? database::SumFineBuckets(db, from, start)
                    : database::SumFineBuckets(db, start, start + kDay);
  if (!sums) return Fail(sums.error());
  for (const auto& [key, sum] : *sums) {
    auto it = closed.find(key);
    if (it == closed.end()) continue;
    it->second = slide ? it->second - sum : it->second + sum;
  }
  return {};
}

}  // namespace

// The order matters: clients come first because buckets need the key of their row, and the window
// slides only after the pending buckets are stored, since it subtracts what it reads from the
// store.
Status TrafficLedger::Write(SideDb& db, int64_t now, std::vector<std::string>& inserted,
                            std::unordered_map<int64_t, TrafficCounters>& closed, int64_t window) {
  auto writer = database::TrafficWriter::Prepare(db);
  if (!writer) return Fail(writer.error());
  for (const auto& id : dirty_) {
    auto it = state_.find(id);
    if (it == state_.end()) continue;
    ClientTraffic& client = it->second;
    // Key 0 marks a client without a row. The id is noted so that Flush can undo the key after a
    // rollback.
    if (client.key == 0) {
      auto key = writer->Insert(id, client);
      if (!key) return Fail(key.error());
      client.key = *key;
      inserted.push_back(id);
    } else if (auto updated = writer->Update(client.key, client); !updated) {
      return updated;
    }
  }
  for (const auto& [bucket, counters] : pending_) {
    const auto& [w, start, id] = bucket;
    auto it = state_.find(id);
    if (it == state_.end() || it->second.key == 0) continue;
    if (auto added = writer->AddToBucket(w, start, it->second.key, counters); !added) return added;
  }
  if (window != window_start_) {
    for (const auto& [id, client] : state_) {
      if (client.key != 0) closed[client.key] = client.closed_24_hours;
    }
    if (auto slid = SlideWindow(db, closed, window_start_, window); !slid) return slid;
  }
  return RemoveExpired(db, now);
}

// Removes a bucket only when it is old by the clock and also outside the newest ones, so a clock
// that jumps ahead cannot empty the table. For 5-minute buckets the second rule keeps 172800 / 300
// = 576 starts.
Status TrafficLedger::RemoveExpired(SideDb& db, int64_t now) {
  for (size_t w = 0; w < kWidths; ++w) {
    const Width& width = kWidthTable[w];
    const int64_t by_clock = now - width.kept - width.seconds;
    auto first = database::FirstBucketStart(db, w);
    if (!first) return Fail(first.error());
    // An empty table, or an oldest bucket not yet due, ends the work after one query.
    if (!*first || **first > by_clock) continue;

    // The newest `kept / seconds` bucket starts stay whatever the clock says.
    auto last = database::LastBucketStart(db, w);
    if (!last) return Fail(last.error());
    RetentionMark& mark = retention_[w];
    // The limit is looked up again only when a newer bucket has appeared.
    if (mark.newest != *last) {
      mark = {*last, *last};
      if (*last) {
        auto keep_from =
            database::BucketStartBefore(db, w, **last, width.kept / width.seconds - 1);
        if (!keep_from) return Fail(keep_from.error());
        mark.keep_from = *keep_from;
      }
    }
    if (!mark.keep_from) continue;
    if (auto done = database::RemoveBuckets(db, w, by_clock, *mark.keep_from); !done) return done;
  }
  return {};
}

// Takes only the queue lock, so it does not wait for a running flush. Summaries and LifetimeBytes
// hide the client at once, and the next Flush drops its state. The id stays blocked until Reload,
// and stored rows are not touched here.
void TrafficLedger::Forget(const std::string& client_id) {
  std::lock_guard lock(queue_mutex_);
  forgotten_.insert(client_id);
}

TrafficCounters TrafficLedger::Last24Hours(const ClientTraffic& client) const {
  TrafficCounters sum = client.closed_24_hours;
  // An idle client's open bucket may have started before the window and then no longer counts.
  if (BucketStart(client.open_start, kFine) >= window_start_) sum = sum + client.open[0];
  return sum;
}

// Results follow the order of `client_ids`; an unknown or forgotten id gets an empty summary, so
// positions still match.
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

// Joins stored, pending and open buckets. mutex_ is held across the store read, so no Flush can
// move a bucket from pending_ to the store in between and have it missed or counted twice.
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

  if (client.key != 0) {
    auto read = store_.Transaction([&](SideDb& db) -> Status {
      auto stored = database::ReadBuckets(db, shape.width, client.key, first, width.seconds,
                                          history.points.size());
      if (!stored) return Fail(stored.error());
      for (size_t i = 0; i < stored->size(); ++i) history.points[i].counters = (*stored)[i];
      return {};
    });
    if (!read) return Fail(read.error());
  }

  auto add = [&](int64_t start, TrafficCounters counters) {
    // Skips buckets outside the range, such as the old open bucket of an idle client. Inside it, a
    // start 600 seconds after `first` is point 2 at width 300.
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
  // open_start is a 5-minute start, so it is rounded down to the hour or day that holds it.
  add(BucketStart(client.open_start, width.seconds), client.open[shape.width]);
  return history;
}

// Covers accounted traffic only; queued readings count after the next Flush.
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
