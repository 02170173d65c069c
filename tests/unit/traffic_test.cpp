/*
 * Feeds a traffic ledger with interface counter readings at chosen times and checks the totals and
 * the 5-minute, hourly and daily buckets it derives from them. Pass moves the fake clock and
 * records one round of readings; the ledger keeps the bucket still being filled in traffic_totals
 * and turns it into a row of its own table when later traffic arrives. Results are read back
 * through Summaries and History, or with SQL where the stored rows themselves matter. Many checks
 * are repeated after Reopen, since a new ledger knows only what the file holds.
 */
#include "wireguard/traffic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_runner.h"

namespace tunlark::wireguard {

// How failures show counters.
void PrintTo(const TrafficCounters& c, std::ostream* out) {
  *out << "{" << c.rx << ", " << c.tx << "}";
}

namespace {

using database::SideDb;
using database::SideStore;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// 2025-12-21 00:00:00 UTC: every bucket kind starts here.
constexpr int64_t kT0 = 20443 * kDay;

using Buckets = std::map<int64_t, TrafficCounters>;  // start - kT0 -> counters

// A ledger on a fresh tunlark.db with a clock the test moves.
class TrafficTest : public ::testing::Test {
 protected:
  // The clock must be set first, because Reopen hands it to the ledger.
  TrafficTest() {
    clock_.SetUnix(kT0);
    Reopen();
  }

  // Acts as a restart of the program. The ledger works on the store, so it goes first, and the
  // store is closed before its file is opened again.
  void Reopen() {
    ledger_.reset();
    store_.reset();
    auto store = SideStore::Open(dir_.path() / "tunlark.db");
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    auto ledger = TrafficLedger::Open(*store_, clock_);
    ASSERT_TRUE(ledger) << ledger.error().message;
    ledger_ = std::move(*ledger);
  }

  // Takes seconds after kT0, not Unix time. The time may be earlier than in the previous pass; the
  // tests use that to turn the clock back.
  void Pass(int64_t at, std::vector<CounterReading> readings) {
    clock_.SetUnix(kT0 + at);
    auto recorded = ledger_->Record(readings);
    ASSERT_TRUE(recorded) << recorded.error().message;
  }

  TrafficCounters Total(const std::string& id) { return ledger_->Summaries({id})[0].total; }

  // The buckets of a range with traffic, keyed by their start after kT0.
  Buckets NonZero(const std::string& id, TrafficRange range) {
    // A fatal assertion cannot be used in a function that returns a value, so a failed query is
    // reported here and an empty map is returned.
    auto history = ledger_->History(id, range);
    EXPECT_TRUE(history) << history.error().message;
    Buckets buckets;
    if (!history) return buckets;
    for (const auto& point : history->points) {
      if (point.counters != TrafficCounters{}) buckets[point.start - kT0] = point.counters;
    }
    return buckets;
  }

  // Returns the first column of the first row. The count starts at -1, so a query that fails
  // cannot pass for a count of zero.
  int64_t Count(const std::string& sql) {
    int64_t count = -1;
    auto done = store_->Transaction([&](SideDb& db) -> Status {
      auto select = db.Prepare(sql);
      if (!select) return Fail(select.error());
      auto row = select->Step();
      if (!row) return Fail(row.error());
      count = select->Int(0);
      return {};
    });
    EXPECT_TRUE(done) << done.error().message;
    return count;
  }

  // Members are destroyed in reverse order: the ledger before the store and clock it uses, and the
  // store before the directory that holds its file.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<SideStore> store_;
  std::unique_ptr<TrafficLedger> ledger_;
};

struct Reading {
  int64_t at;  // seconds after kT0
  int64_t rx;
  int64_t tx;
};

TEST_F(TrafficTest, CounterSequencesGiveTotalsAndBuckets) {
  // The totals come after the readings, then the expected buckets of each width, keyed by their
  // start after kT0. Buckets not listed must be empty.
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    TrafficCounters total;
    Buckets fine, hourly, daily;
  };
  // Each counter adds its growth, or its whole new value if it fell. In the restart case rx adds
  // 1000 + 500 + 200 + 50 = 1750 and tx 50 + 10 + 5 + 60 = 125. The two counters are judged
  // separately, so one may restart while the other grows. For the boundaries, a reading at 3599 s
  // belongs to the 5-minute bucket that starts at 3300 s, which is kHour - 300, and one at 3600 s
  // opens the next.
  const std::vector<Case> cases = {
      {"first reading counts in full",
       {{0, 100, 10}, {5, 300, 30}},
       {300, 30},
       {{0, {300, 30}}},
       {{0, {300, 30}}},
       {{0, {300, 30}}}},
      {"unchanged counters add nothing",
       {{0, 100, 7}, {5, 100, 7}, {10, 100, 7}},
       {100, 7},
       {{0, {100, 7}}},
       {{0, {100, 7}}},
       {{0, {100, 7}}}},
      {"a lower counter is a restart: the new value is what moved",
       {{0, 1000, 50}, {5, 1500, 60}, {10, 200, 5}, {15, 250, 65}},
       {1750, 125},
       {{0, {1750, 125}}},
       {{0, {1750, 125}}},
       {{0, {1750, 125}}}},
      {"a restart to zero, then growth",
       {{0, 500, 0}, {5, 0, 0}, {10, 40, 0}},
       {540, 0},
       {{0, {540, 0}}},
       {{0, {540, 0}}},
       {{0, {540, 0}}}},
      {"one counter restarts, the other grows",
       {{0, 800, 100}, {5, 30, 150}},
       {830, 150},
       {{0, {830, 150}}},
       {{0, {830, 150}}},
       {{0, {830, 150}}}},
      {"negative counters read as zero",
       {{0, -5, 10}, {5, 20, -1}},
       {20, 10},
       {{0, {20, 10}}},
       {{0, {20, 10}}},
       {{0, {20, 10}}}},
      {"the 5-minute boundary",
       {{299, 100, 1}, {300, 150, 3}},
       {150, 3},
       {{0, {100, 1}}, {300, {50, 2}}},
       {{0, {150, 3}}},
       {{0, {150, 3}}}},
      {"the hour boundary",
       {{kHour - 1, 10, 0}, {kHour, 30, 0}},
       {30, 0},
       {{kHour - 300, {10, 0}}, {kHour, {20, 0}}},
       {{0, {10, 0}}, {kHour, {20, 0}}},
       {{0, {30, 0}}}},
      {"the day boundary",
       {{kDay - 1, 10, 0}, {kDay, 25, 0}},
       {25, 0},
       {{kDay - 300, {10, 0}}, {kDay, {15, 0}}},
       {{kDay - kHour, {10, 0}}, {kDay, {15, 0}}},
       {{0, {10, 0}}, {kDay, {15, 0}}}},
      {"an idle gap closes the bucket at the next traffic",
       {{0, 100, 0}, {5 * kMinute, 100, 0}, {2 * kHour + 1, 300, 0}},
       {300, 0},
       {{0, {100, 0}}, {2 * kHour, {200, 0}}},
       {{0, {100, 0}}, {2 * kHour, {200, 0}}},
       {{0, {300, 0}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one ledger, so each gets its own client id; otherwise its first reading
    // would be compared with the counters of the previous case.
    const std::string id = "c" + std::to_string(n++);
    for (const auto& r : c.readings) Pass(r.at, {{id, {r.rx, r.tx}}});
    // The first round reads the ledger that recorded the passes, the second a new one that knows
    // only the file. The Reopen after the second round leaves the next case with a fresh ledger.
    for (bool reopened : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reopened ? " (after a restart)" : ""));
      EXPECT_EQ(c.total, Total(id));
      EXPECT_EQ(c.fine, NonZero(id, TrafficRange::k24Hours));
      EXPECT_EQ(c.hourly, NonZero(id, TrafficRange::k30Days));
      EXPECT_EQ(c.daily, NonZero(id, TrafficRange::k1Year));
      Reopen();
    }
  }
}

TEST_F(TrafficTest, RangesHaveEveryBucketUpToTheOpenOne) {
  struct Case {
    TrafficRange range;
    size_t points;
    int64_t width;
  };
  // Lies inside a bucket of every width and on no boundary, one second into a 5-minute bucket, so
  // the open bucket always starts before the present time.
  clock_.SetUnix(kT0 + 10 * kDay + 7 * kHour + 301);
  for (const auto& c :
       {Case{TrafficRange::k24Hours, 288, 300}, Case{TrafficRange::k30Days, 720, kHour},
        Case{TrafficRange::k1Year, 365, kDay}}) {
    Pass(clock_.Unix() - kT0, {{"a", {1, 1}}});
    auto history = ledger_->History("a", c.range);
    ASSERT_TRUE(history);
    ASSERT_EQ(c.points, history->points.size());
    // Together these two place the present time inside the last bucket, so a range ends with the
    // open bucket. The loop after them shows that no bucket is left out, even those without
    // traffic.
    EXPECT_LE(history->points.back().start, clock_.Unix());
    EXPECT_GT(history->points.back().start + c.width, clock_.Unix());
    for (size_t i = 1; i < history->points.size(); ++i) {
      ASSERT_EQ(c.width, history->points[i].start - history->points[i - 1].start);
    }
  }
  // An unknown client is not an error: it gets the full 288 points, all zero, since 24 hours hold
  // 288 buckets of 300 s.
  auto unknown = ledger_->History("nobody", TrafficRange::k24Hours);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(288u, unknown->points.size());
  EXPECT_EQ(TrafficCounters{}, unknown->total);
}

TEST_F(TrafficTest, BucketsAreDroppedOnlyWhenOldByTheClockAndByTheBucketsSince) {
  struct Case {
    const char* table;
    int64_t width;
    int64_t kept;
  };
  // The last number is how long a table keeps its rows. Divided by the width it is also the number
  // of newer buckets needed before one may go: 576, 1440 and 1096.
  for (const auto& c : {Case{"traffic_5m", 300, 48 * kHour}, Case{"traffic_1h", kHour, 60 * kDay},
                        Case{"traffic_1d", kDay, 1096 * kDay}}) {
    SCOPED_TRACE(c.table);
    Reopen();
    const std::string id = std::string("r-") + c.table;
    // The bucket tables refer to a client by the key in traffic_totals and not by its text id,
    // hence the inner query. Only the row at kT0 is counted.
    const std::string count = fmt::format(
        "SELECT count(*) FROM {} WHERE start = {} AND client = (SELECT client FROM "
        "traffic_totals WHERE client_id = '{}')",
        c.table, kT0, id);
    // Buckets of another client after kT0, at kT0 + i widths.
    auto later_buckets = [&](int64_t from, int64_t to) {
      auto done = store_->Transaction([&](SideDb& db) -> Status {
        for (int64_t i = from; i <= to; ++i) {
          auto added = db.Exec(
              fmt::format("INSERT INTO {} VALUES ({}, 999, 1, 1)", c.table, kT0 + i * c.width));
          if (!added) return added;
        }
        return {};
      });
      ASSERT_TRUE(done) << done.error().message;
    };
    const int64_t enough = c.kept / c.width;
    Pass(0, {{id, {10, 10}}});
    // Later traffic turns the bucket at kT0 into a row.
    Pass(c.width, {{id, {20, 20}}});
    ASSERT_EQ(1, Count(count));
    later_buckets(2, enough - 1);
    // The counters are unchanged, so this pass only moves the clock to a full retention after the
    // bucket's end. The newer buckets are still too few.
    Pass(c.width + c.kept, {{id, {20, 20}}});
    EXPECT_EQ(1, Count(count)) << "old by the clock, but fewer newer buckets than its retention";
    later_buckets(enough, enough);
    // The clock goes back to one second before the retention has passed, so now the age is what
    // keeps the row.
    Pass(c.width + c.kept - 1, {{id, {30, 30}}});
    EXPECT_EQ(1, Count(count)) << "enough newer buckets, but not yet old by the clock";
    // Now both conditions hold and the row goes.
    Pass(c.width + c.kept + c.width, {{id, {40, 40}}});
    EXPECT_EQ(0, Count(count));
  }
}

TEST_F(TrafficTest, ClockThatJumpsAheadAndBackDeletesNothing) {
  // Three days of traffic, an hour apart: rows in every table.
  for (int64_t hour = 0; hour <= 72; ++hour) Pass(hour * kHour, {{"a", {100 * (hour + 1), 0}}});
  const std::vector<std::string> tables = {"traffic_5m", "traffic_1h", "traffic_1d"};
  std::vector<int64_t> before;
  for (const auto& table : tables) before.push_back(Count("SELECT count(*) FROM " + table));
  // 1200 days is more than the longest retention of 1096 days, so by the clock alone every earlier
  // row would be old enough to delete.
  Pass(1200 * kDay, {{"a", {7400, 0}}});
  Pass(1200 * kDay + 600, {{"a", {7500, 0}}});
  Pass(72 * kHour + 900, {{"a", {7600, 0}}});
  Pass(73 * kHour, {{"a", {7700, 0}}});
  for (size_t i = 0; i < tables.size(); ++i) {
    // The count may be higher than before, because the passes after the clock's return can add
    // rows ahead of hour 73. It must not be lower.
    EXPECT_LE(before[i], Count("SELECT count(*) FROM " + tables[i] + " WHERE start < " +
                               std::to_string(kT0 + 73 * kHour)))
        << tables[i];
  }
  EXPECT_EQ((TrafficCounters{7700, 0}), Total("a"));
  // What moved is all in the buckets, wherever the clock put it.
  for (const char* width : {"5m", "1h", "1d"}) {
    // Closed buckets are rows and the open one is still in traffic_totals, so only both together
    // make up the total. With a single client the second query has just one row.
    EXPECT_EQ(7700, Count(fmt::format("SELECT sum(rx) FROM traffic_{}", width)) +
                        Count(fmt::format("SELECT open_{}_rx FROM traffic_totals", width)))
        << width;
  }
}

TEST_F(TrafficTest, LastDayFollowsTheWindow) {
  Pass(0, {{"a", {100, 1}}});
  Pass(600, {{"a", {150, 2}}});
  EXPECT_EQ((TrafficCounters{150, 2}), ledger_->Summaries({"a"})[0].last_24_hours);
  // The bucket at kT0 leaves the window; the one at 600 s stays.
  Pass(kDay + 100, {{"a", {150, 2}}});
  // The window is 288 buckets ending with the open one. That one starts at 86400 s, so the window
  // begins at 86400 - 287 * 300 = 300 s, and of the 150 only the 50 in the bucket at 600 s remain.
  EXPECT_EQ((TrafficCounters{50, 1}), ledger_->Summaries({"a"})[0].last_24_hours);
  Reopen();
  EXPECT_EQ((TrafficCounters{50, 1}), ledger_->Summaries({"a"})[0].last_24_hours);
  EXPECT_EQ((TrafficCounters{150, 2}), ledger_->Summaries({"a"})[0].total);
  // The bucket at 600 s has left the window as well, although no new traffic came in; the clock
  // alone must empty it.
  Pass(2 * kDay + 700, {{"a", {150, 2}}});
  EXPECT_EQ(TrafficCounters{}, ledger_->Summaries({"a"})[0].last_24_hours);
  EXPECT_EQ(TrafficCounters{}, ledger_->Summaries({"unknown"})[0].total);
}

TEST_F(TrafficTest, ForgottenClientLeavesNoRows) {
  Pass(0, {{"gone", {100, 100}}, {"kept", {5, 5}}});
  Pass(kDay, {{"gone", {200, 200}}, {"kept", {6, 6}}});
  // One row for each client: the second pass closed the buckets at kT0, while those at kDay are
  // still open and not yet rows.
  ASSERT_EQ(2, Count("SELECT count(*) FROM traffic_5m"));
  // The ledger and the store are told separately: Forget makes the ledger ignore the client,
  // ForgetClient removes its rows. Without the first, the late pass below would start the client's
  // history anew.
  ledger_->Forget("gone");
  ASSERT_TRUE(store_->ForgetClient("gone"));
  // A pass that read the counters before the deletion comes in late.
  Pass(kDay + 5, {{"gone", {300, 300}}, {"kept", {7, 7}}});
  EXPECT_EQ(TrafficCounters{}, Total("gone"));
  EXPECT_EQ((TrafficCounters{7, 7}), Total("kept"));
  EXPECT_EQ(1, Count("SELECT count(*) FROM traffic_totals"));
  for (const char* table : {"traffic_5m", "traffic_1h", "traffic_1d"}) {
    EXPECT_EQ(1, Count(std::string("SELECT count(*) FROM ") + table)) << table;
  }
}

TEST_F(TrafficTest, PruneRemovesHistoryOfClientsThatAreGone) {
  Pass(0, {{"a", {1, 1}}, {"b", {2, 2}}});
  Pass(kDay, {{"a", {3, 3}}, {"b", {4, 4}}});
  // Prune takes this database as the list of clients that exist, so "b" stays and "a" goes.
  database::Database db;
  db.Clients.push_back(database::Client{});
  db.Clients[0].ID = "b";
  ASSERT_TRUE(store_->Prune(db));
  // Prune worked on the store alone, so a new ledger is opened to see what is left there.
  Reopen();
  EXPECT_EQ(TrafficCounters{}, Total("a"));
  EXPECT_EQ((TrafficCounters{4, 4}), Total("b"));
  EXPECT_EQ(1, Count("SELECT count(*) FROM traffic_1d"));
}

TEST_F(TrafficTest, ReloadTakesTheStoreAsItNowIs) {
  Pass(0, {{"a", {100, 10}}});
  // Forget touches the ledger and leaves the stored row, which the update then changes without the
  // ledger's knowledge.
  ledger_->Forget("a");
  ASSERT_TRUE(store_->Transaction([](SideDb& db) {
    return db.Exec("UPDATE traffic_totals SET total_rx = 5000, last_rx = 100");
  }));
  ASSERT_TRUE(ledger_->Reload());
  // Reload takes over the changed total and also ends the ignoring of "a". The last reading of 100
  // comes from the store too, so the next pass adds 150 - 100 = 50 and reaches 5050.
  EXPECT_EQ((TrafficCounters{5000, 10}), Total("a"));
  // A restored client counts again.
  Pass(5, {{"a", {150, 10}}});
  EXPECT_EQ((TrafficCounters{5050, 10}), Total("a"));
}

TEST(TrafficRangeTest, OnlyTheThreeNamesParse) {
  EXPECT_EQ(TrafficRange::k24Hours, ParseTrafficRange("24h"));
  EXPECT_EQ(TrafficRange::k30Days, ParseTrafficRange("30d"));
  EXPECT_EQ(TrafficRange::k1Year, ParseTrafficRange("1y"));
  // Names must match in full: other case, a trailing space and an empty text all give no range.
  for (const char* bad : {"", "24H", "7d", "1y ", "all"}) {
    EXPECT_FALSE(ParseTrafficRange(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tunlark::wireguard
