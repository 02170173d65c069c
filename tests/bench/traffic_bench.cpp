// Measures the traffic accounting at the sizes it is built for: one
// statistics pass's accounting at 2,000 clients, the size of three years of
// history of 1,000 clients, and the traffic endpoint at that size.
//
//   traffic_bench DIR    (DIR on the disk to measure; its tunlark.db is replaced)
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include "../unit/fake_runner.h"
#include "database/guard.h"
#include "database/sidestore.h"
#include "platform/host.h"
#include "server/app.h"
#include "server/handlers.h"
#include "wireguard/traffic.h"

using namespace tunlark;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kDay = 86400;
// A whole number of days, so it falls on 00:00 UTC and starts a bucket of every width.
constexpr int64_t kStart = 20443 * kDay;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's samples keep their order. The list must not be empty; for an even
// count the upper middle value is returned, index 25 of 50.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Equal numbers give equal ids, which ties the stored rows, the client records and the requests
// together.
std::string Id(int i) { return std::to_string(1766300000000000000LL + i * 7919LL); }

// Starts from an empty database. SQLite's -wal and -shm companions go too, since they belong to
// the old file; a file that does not exist is no error.
std::unique_ptr<database::SideStore> Fresh(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  auto store = database::SideStore::Open(file);
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(*store);
}

// Times the two parts of a statistics pass separately: copying the counters out of the records,
// and accounting them in the ledger with its write to disk.
void PassOverhead(const std::filesystem::path& file) {
  auto store = Fresh(file);
  testing::FakeClock clock;
  clock.SetUnix(kStart + 100);
  // The ledger keeps references to the store and the clock, so both are declared before it and
  // destroyed after it.
  auto ledger = wireguard::TrafficLedger::Open(*store, clock).value();
  std::vector<wireguard::CounterReading> readings;
  for (int i = 0; i < 2000; ++i) readings.push_back({Id(i), {0, 0}});
  database::Database db;
  for (int i = 0; i < 2000; ++i) {
    database::Client client;
    client.ID = Id(i);
    db.Clients.push_back(client);
  }
  std::vector<double> copies;
  for (int i = 0; i < 50; ++i) {
    auto started = Clock::now();
    // The copy is destroyed after the second clock reading, so freeing it is not timed.
    auto copy = wireguard::ReadCounters(db);
    copies.push_back(Ms(Clock::now() - started));
  }
  fmt::print("counters copied under the database lock, 2,000 clients: median {:.3f} ms\n",
             Median(copies));
  // Passes run 5 seconds apart from second 100 of a bucket, so the 41st is the first at a multiple
  // of 300. Such a pass finds every client's 5-minute bucket closed and has more to write; its
  // time goes to `boundary`, 24 of the 1,440 in all.
  std::vector<double> plain, boundary;
  // Two hours of passes, every client moving traffic in every pass.
  for (int pass = 0; pass < 2 * 720; ++pass) {
    for (auto& r : readings) {
      r.counters.rx += 150000;
      r.counters.tx += 40000;
    }
    // The timed span includes the copy of the readings made for Record's by-value parameter.
    auto started = Clock::now();
    if (auto done = ledger->Record(readings); !done) throw std::runtime_error(done.error().message);
    double took = Ms(Clock::now() - started);
    (clock.Unix() % 300 < 5 ? boundary : plain).push_back(took);
    clock.Advance(std::chrono::seconds(5));
  }
  fmt::print(
      "pass accounting, 2,000 clients all moving: median {:.2f} ms, max {:.2f} ms; "
      "passes that close 5-minute buckets: median {:.2f} ms, max {:.2f} ms\n",
      Median(plain), *std::max_element(plain.begin(), plain.end()), Median(boundary),
      *std::max_element(boundary.begin(), boundary.end()));
}

// Every bucket of three years filled for 1,000 clients, as the ledger writes
// them, then the traffic endpoint over it.
void HistorySize(const std::filesystem::path& file) {
  auto store = Fresh(file);
  // Midnight again, 1096 days on, so the oldest daily bucket starts exactly at kStart.
  const int64_t now = kStart + 1096 * kDay;
  // A fixed seed makes each run store the same values.
  std::mt19937_64 random(1);
  struct Kind {
    const char* table;
    int64_t width, count, typical;
  };
  // The counts fill each table's retention: 576 × 5 minutes is 48 hours, 1440 hours is 60 days,
  // and 1096 days is three years with a leap day.
  const Kind kinds[] = {{"traffic_5m", 300, 576, 30'000'000},
                        {"traffic_1h", 3600, 1440, 360'000'000},
                        {"traffic_1d", kDay, 1096, 8'000'000'000}};
  store
      ->Transaction([&](database::SideDb& db) -> Status {
        auto totals = db.Prepare(
                            "INSERT INTO traffic_totals (client_id, total_rx, total_tx, last_rx, "
                            "last_tx, open_start) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                          .value();
        // The bucket rows below name their clients by the numbers 1 to 1000, so they rely on these
        // inserts receiving those keys in order in the empty table.
        for (int c = 1; c <= 1000; ++c) {
          totals.Reset();
          totals.Bind(1, Id(c)).Bind(2, 9'000'000'000'000).Bind(3, 3'000'000'000'000);
          totals.Bind(4, 123456789).Bind(5, 23456789).Bind(6, now / 300 * 300);
          totals.Run().value();
        }
        return {};
      })
      .value();
  for (const auto& kind : kinds) {
    // Each transaction covers 24 bucket starts for all clients, 24,000 rows, oldest first. 1096 is
    // no multiple of 24, so the last daily batch begins at k = 16 and the lower bound of 0 ends it
    // at j = 1.
    for (int64_t k = kind.count; k >= 1; k -= 24) {
      store
          ->Transaction([&](database::SideDb& db) -> Status {
            auto add = db.Prepare(fmt::format("INSERT INTO {} VALUES (?1, ?2, ?3, ?4)", kind.table))
                           .value();
            for (int64_t j = k; j > std::max<int64_t>(k - 24, 0); --j) {
              for (int c = 1; c <= 1000; ++c) {
                add.Reset();
                // j counts buckets back from `now`: j = 1 is the last closed one, and the bucket
                // starting at `now` gets no row.
                add.Bind(1, (now / kind.width - j) * kind.width).Bind(2, c);
                // Received bytes spread from half to one and a half times `typical`, 15 to 45
                // million for 5 minutes; sent bytes are about a third of that.
                add.Bind(3, kind.typical / 2 + static_cast<int64_t>(random() % kind.typical));
                add.Bind(4, kind.typical / 6 + static_cast<int64_t>(random() % kind.typical) / 3);
                add.Run().value();
              }
            }
            return {};
          })
          .value();
    }
  }
  // Recent commits may still sit in the WAL, so it is counted too; a file whose size cannot be
  // read adds nothing.
  auto size = [&file] {
    double bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      auto n = std::filesystem::file_size(file.string() + suffix, ec);
      if (!ec) bytes += static_cast<double>(n);
    }
    return bytes / 1e6;
  };
  fmt::print("history of 1,000 clients, every bucket of 3 years filled: {:.1f} MB (file and WAL)\n",
             size());

  testing::FakeClock clock;
  // The ledger must see the time the rows were built for, or the ranges would miss them.
  clock.SetUnix(now);
  platform::Host host;
  host.clock = &clock;
  server::App app(host);
  // The store moves into the app before the ledger opens, because the ledger refers to it there.
  app.side = std::move(store);
  app.traffic = wireguard::TrafficLedger::Open(*app.side, app.host.Clock()).value();
  {
    // The guard's block ends before the handlers are called.
    database::DatabaseGuard db(app.database);
    for (int c = 1; c <= 1000; ++c) {
      database::Client client;
      client.ID = Id(c);
      db->Clients.push_back(client);
    }
  }
  for (const char* range : {"24h", "30d", "1y"}) {
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
      httplib::Request req;
      // 37 shares no factor with 1000, so the 50 requests ask for 50 different clients: 1, 38, 75
      // and so on.
      req.target =
          fmt::format("/api/client/traffic?id={}&range={}", Id(1 + (i * 37) % 1000), range);
      httplib::Response res;
      auto started = Clock::now();
      // The handler is called directly, so no network or routing time is included. The status
      // check follows the timing and keeps error replies out of the results.
      server::HandleClientTraffic(app, req, res);
      times.push_back(Ms(Clock::now() - started));
      if (res.status != 200) throw std::runtime_error(res.body);
    }
    fmt::print("GET /api/client/traffic range={}: median {:.2f} ms, max {:.2f} ms\n", range,
               Median(times), *std::max_element(times.begin(), times.end()));
  }
  std::vector<double> totals;
  for (int i = 0; i < 50; ++i) {
    httplib::Response res;
    auto started = Clock::now();
    server::HandleTrafficTotals(app, httplib::Request(), res);
    totals.push_back(Ms(Clock::now() - started));
  }
  fmt::print("GET /api/traffic/totals, 1,000 clients: median {:.2f} ms\n", Median(totals));
  // Comes last, as it removes rows the requests above read, and is measured once.
  auto started = Clock::now();
  (void)app.side->ForgetClient(Id(500));
  fmt::print("deleting one client's rows at that size: {:.0f} ms\n", Ms(Clock::now() - started));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  PassOverhead(dir / "tunlark-bench-pass.db");
  HistorySize(dir / "tunlark-bench-history.db");
  // Both stores were closed when their functions returned. If a run throws, its files stay until
  // Fresh removes them in the next run with the same directory.
  for (const char* name : {"tunlark-bench-pass.db", "tunlark-bench-history.db"}) {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir / (std::string(name) + suffix));
  }
}
