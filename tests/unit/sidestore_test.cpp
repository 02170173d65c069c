/*
 * Tests the SQLite store kept beside the main database, using real files in a temporary directory.
 * Work on the store goes through Transaction, which commits when its callback succeeds and undoes
 * everything when it fails. The tests cover opening and reopening, setting a damaged file aside,
 * pruning rows of clients that are gone, and the path of a copy: WriteImage streams it out,
 * CheckImage vets it, BuildFrom makes a store of it and Replace swaps a file in under an open
 * store.
 */
#include "database/sidestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fake_runner.h"
#include "platform/log.h"

namespace tunlark::database {
namespace {

namespace fs = std::filesystem;

using testing::ModeOf;
using testing::Names;

class SideStoreTest : public ::testing::Test {
 protected:
  SideStoreTest() {
    platform::SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it has to be taken down before log_ is destroyed.
  ~SideStoreTest() override { platform::SetLogSink(nullptr); }

  // Returns null after recording a failure. The error text is read only if the expectation fails,
  // so a successful open never touches error().
  std::unique_ptr<SideStore> OpenStore() {
    auto store = SideStore::Open(file_);
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Adds one row with a total of 7 in a transaction of its own. The result is returned, so each
  // caller decides whether a failure ends the test.
  static Status AddTotals(SideStore& store, const std::string& client_id) {
    return store.Transaction([&](SideDb& db) -> Status {
      auto insert = db.Prepare("INSERT INTO traffic_totals (client_id, total_rx) VALUES (?1, 7)");
      if (!insert) return Fail(insert.error());
      return insert->Bind(1, client_id).Run();
    });
  }

  static std::vector<std::string> ClientIds(SideStore& store, const char* table) {
    std::vector<std::string> ids;
    (void)store.Transaction([&](SideDb& db) -> Status {
      // The table name is joined into the text because SQL parameters can stand for values but not
      // for names.
      auto select = db.Prepare(std::string("SELECT client_id FROM ") + table + " ORDER BY 1");
      if (!select) return Fail(select.error());
      // Step has two layers: a failed result ends the loop, while a successful one holds false
      // once there are no more rows.
      while (auto row = select->Step()) {
        if (!*row) break;
        ids.push_back(select->Text(0));
      }
      return {};
    });
    return ids;
  }

  testing::TempDir dir_;
  // Uses dir_, so it must be declared after it.
  fs::path file_ = dir_.path() / "tunlark.db";
  std::vector<std::string> log_;
};

TEST_F(SideStoreTest, NewStoreIsPrivateInWalModeAtTheCurrentSchema) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // The write comes first so that there is a log file whose mode can be checked below while the
  // store is still open.
  ASSERT_TRUE(AddTotals(*store, "1"));
  EXPECT_EQ(store->SchemaVersion(), SideStoreSchemaVersion());
  EXPECT_EQ(ModeOf(file_), 0600u);
  EXPECT_EQ(ModeOf(dir_.path() / "tunlark.db-wal"), 0600u);
  EXPECT_TRUE(log_.empty()) << "a missing store is created without a word";
}

TEST_F(SideStoreTest, ReopenedStoreKeepsItsRows) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(AddTotals(*store, "1"));
  }
  auto store = OpenStore();
  EXPECT_EQ(ClientIds(*store, "traffic_totals"), std::vector<std::string>{"1"});
  EXPECT_TRUE(log_.empty());
}

TEST_F(SideStoreTest, UnusableFileIsSetAsideAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database", [](const fs::path& f) { std::ofstream(f) << "garbage, not SQLite"; }},
      {"cut short",
       [](const fs::path& f) {
         { auto store = SideStore::Open(f); }
         // At 1000 bytes the file keeps SQLite's 100-byte header but loses the rest of its
         // content, so it still looks like a database at first sight.
         fs::resize_file(f, 1000);
       }},
      {"random bytes in the log",
       [](const fs::path& f) {
         { auto store = SideStore::Open(f); }
         // Written after the store has closed, so that closing cannot remove or overwrite the
         // planted log.
         std::ofstream(f.string() + "-wal") << std::string(4096, '\x5a');
       }},
      {"the log of a file of another page size",
       [](const fs::path& f) {
         { auto store = SideStore::Open(f); }
         fs::path other = f.string() + ".other";
         sqlite3* db = nullptr;
         ASSERT_EQ(SQLITE_OK, sqlite3_open(other.c_str(), &db));
         // Automatic checkpoints are turned off so that the new table and row stay in the log. Its
         // 8192-byte pages are meant to disagree with those of the store's file.
         ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                           "PRAGMA page_size = 8192; PRAGMA journal_mode = WAL; "
                                           "PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x); "
                                           "INSERT INTO t VALUES (1)",
                                           nullptr, nullptr, nullptr));
         // The copy has to be made while the other database is open, because closing the last
         // connection normally folds the log in and deletes it.
         fs::copy_file(other.string() + "-wal", f.string() + "-wal");
         sqlite3_close(db);
         fs::remove(other);
       }},
      {"newer schema",
       [](const fs::path& f) {
         auto store = SideStore::Open(f);
         ASSERT_TRUE(store);
         ASSERT_TRUE((*store)->Transaction(
             [](SideDb& db) { return db.Exec("PRAGMA user_version = 999"); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied for each case; otherwise files set aside earlier would upset the
    // count of exactly one below.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    log_.clear();
    c.damage(file_);
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(AddTotals(*store, "1"));
    // Exactly one line is expected, and the checks below index it, so a wrong count must end the
    // test here.
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("⚠️  Файл " + file_.string() + " повреждён ("),
              std::string::npos);
    EXPECT_NE(log_[0].find("создаю новый"), std::string::npos);
    auto names = Names(dir_.path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) {
                              // Log and shared-memory files set aside beside the database share
                              // its prefix, so they are left out of this count.
                              return n.starts_with("tunlark.db.damaged-") && !n.ends_with("-wal") &&
                                     !n.ends_with("-shm");
                            }),
              1)
        << "the damaged file is kept";
    // The case's name selects these checks: only names containing "log" expect the message about
    // the WAL and a kept log file. Renaming such a case would silently turn them off.
    if (std::string_view(c.name).find("log") != std::string_view::npos) {
      EXPECT_NE(log_[0].find("журнал WAL"), std::string::npos) << log_[0];
      EXPECT_EQ(std::count_if(names.begin(), names.end(),
                              [](const std::string& n) {
                                return n.starts_with("tunlark.db.damaged-") && n.ends_with("-wal");
                              }),
                1)
          << "the log is kept beside it";
    }
  }
}

TEST_F(SideStoreTest, FailedTransactionChangesNothing) {
  auto store = OpenStore();
  auto status = store->Transaction([](SideDb& db) -> Status {
    // The insert itself succeeds, so the empty table afterwards is due to the rollback that the
    // returned failure causes.
    if (auto done = db.Exec("INSERT INTO traffic_totals (client_id) VALUES ('1')"); !done)
      return done;
    return Fail("stop");
  });
  EXPECT_FALSE(status);
  EXPECT_TRUE(ClientIds(*store, "traffic_totals").empty());
  EXPECT_FALSE(
      store->Transaction([](SideDb& db) { return db.Exec("INSERT INTO nowhere VALUES (1)"); }));
}

TEST_F(SideStoreTest, RowWalkStopsAtTheFirstRefusalAndOptionalValuesRoundTripAsNull) {
  auto store = OpenStore();
  std::vector<std::optional<int64_t>> read;
  std::vector<std::string> seen;
  auto status = store->Transaction([&](SideDb& db) -> Status {
    auto insert = db.Prepare("INSERT INTO client_limits (client_id, expires_at) VALUES (?1, ?2)");
    if (!insert) return Fail(insert.error());
    for (auto [id, expires] : {std::pair{"a", std::optional<int64_t>(5)}, {"b", std::nullopt},
                               {"c", std::optional<int64_t>(0)}}) {
      // SQLite refuses new bindings on a statement that has been stepped, so it is reset before
      // each row is bound.
      insert->Reset();
      if (auto done = insert->Bind(1, id).Bind(2, expires).Run(); !done) return done;
    }
    // A callback returning nothing visits every row, while one returning a Status can end the
    // walk. Both read the rows inserted just above, before anything is committed.
    auto all = db.ForEachRow("SELECT expires_at FROM client_limits ORDER BY client_id",
                             [&](const Statement& row) { read.push_back(row.OptionalInt(0)); });
    if (!all) return all;
    return db.ForEachRow("SELECT client_id FROM client_limits ORDER BY client_id",
                         [&](const Statement& row) -> Status {
                           seen.push_back(row.Text(0));
                           // Rows come in the order a, b, c, so the refusal at b means c is never
                           // visited, and its message becomes the error of the whole transaction.
                           return row.Text(0) == "b" ? Fail("stop at b") : Status{};
                         });
  });
  ASSERT_FALSE(status);
  EXPECT_EQ("stop at b", status.error().message);
  // The absent value comes back as null and stays distinct from the stored 0.
  EXPECT_EQ((std::vector<std::optional<int64_t>>{5, std::nullopt, 0}), read);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), seen);
}

TEST_F(SideStoreTest, PruneAndForgetRemoveRowsOfClientsThatAreGone) {
  auto store = OpenStore();
  for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(AddTotals(*store, id));
  ASSERT_TRUE(store->Transaction([](SideDb& db) {
    // Client 9 has a link but is not in the client list below, and client 2 has totals but is not
    // listed either, so Prune must remove one row from each table.
    return db.Exec(
        "INSERT INTO share_links VALUES ('h1', '3', 0, 0, NULL), ('h2', '9', 0, 0, NULL)");
  }));
  Database db;
  for (const char* id : {"1", "3"}) {
    Client client;
    client.ID = id;
    db.Clients.push_back(client);
  }
  ASSERT_TRUE(store->Prune(db));
  EXPECT_EQ(ClientIds(*store, "traffic_totals"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ClientIds(*store, "share_links"), std::vector<std::string>{"3"});

  // Forgetting a client clears its rows from both tables in one call.
  ASSERT_TRUE(store->ForgetClient("3"));
  EXPECT_EQ(ClientIds(*store, "traffic_totals"), std::vector<std::string>{"1"});
  EXPECT_TRUE(ClientIds(*store, "share_links").empty());
}

TEST_F(SideStoreTest, ImageIsACompleteCopyWithOrWithoutHistory) {
  auto store = OpenStore();
  ASSERT_TRUE(AddTotals(*store, "1"));
  ASSERT_TRUE(store->Transaction(
      [](SideDb& db) { return db.Exec("INSERT INTO traffic_5m VALUES (300, 1, 5, 6)"); }));
  // The small totals table is copied both times; only the traffic_5m rows depend on the flag, so
  // the last check expects 1 row and then 0.
  for (bool history : {true, false}) {
    SCOPED_TRACE(history);
    std::string image;
    size_t pieces = 0;
    // The image arrives in pieces whose number is not fixed, so they are joined in order before
    // being written out.
    ASSERT_TRUE(store->WriteImage(history, [&](std::string_view piece) -> Status {
      image += piece;
      ++pieces;
      return {};
    }));
    EXPECT_GE(pieces, 1u);
    fs::path copy = dir_.path() / (history ? "full.db" : "bare.db");
    // The temporary stream closes at the end of this statement, so the whole image is on disk
    // before CheckImage opens it.
    std::ofstream(copy, std::ios::binary) << image;
    // A copy is read back the way a restore reads it.
    ASSERT_TRUE(SideStore::CheckImage(copy));
    fs::path built = dir_.path() / (history ? "full-built.db" : "bare-built.db");
    ASSERT_TRUE(SideStore::BuildFrom(copy, built));
    EXPECT_EQ(ModeOf(built), 0600u);
    EXPECT_FALSE(fs::exists(built.string() + "-wal")) << "a built store stands alone";
    auto reopened = SideStore::Open(built);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(ClientIds(**reopened, "traffic_totals"), std::vector<std::string>{"1"});
    // Starts at -1 so that a count that was never read cannot pass for an empty table.
    int64_t rows = -1;
    ASSERT_TRUE((*reopened)->Transaction([&](SideDb& db) -> Status {
      auto count = db.Prepare("SELECT count(*) FROM traffic_5m");
      if (!count) return Fail(count.error());
      (void)count->Step();
      rows = count->Int(0);
      return {};
    }));
    EXPECT_EQ(rows, history ? 1 : 0);
  }
  // Writers go on while nothing reads an image.
  EXPECT_TRUE(AddTotals(*store, "2"));
  EXPECT_TRUE(log_.empty());
}

// Each case makes a valid store and then one change, so the reason can only come from that change.
// SQLite keeps the text 'lots' in an integer column and a blob in a text column, which is why
// stored types are checked as well as the schema. The trigger would put deleted tokens back.
TEST_F(SideStoreTest, ImageWithAnythingButThePanelsSchemaIsRefused) {
  struct Case {
    const char* sql;
    const char* reason;
  } cases[] = {
      {"CREATE TRIGGER keep AFTER DELETE ON api_tokens BEGIN INSERT INTO api_tokens "
       "SELECT old.id, old.name, old.hash, old.created_at, NULL, NULL, old.kind; END",
       "trigger keep is not part of the panel's schema"},
      {"CREATE TABLE extra (x)", "table extra is not part of the panel's schema"},
      {"CREATE VIEW tokens AS SELECT * FROM api_tokens",
       "view tokens is not part of the panel's schema"},
      {"CREATE INDEX by_name ON api_tokens (name)",
       "index by_name is not part of the panel's schema"},
      {"DROP TABLE client_limits", "table client_limits is missing"},
      {"INSERT INTO traffic_totals (client_id, total_rx) VALUES ('1', 'lots')",
       "table traffic_totals: 1 rows where total_rx is not an integer"},
      {"INSERT INTO api_tokens VALUES (1, x'00ff', 'h', 0, NULL, NULL, 'full')",
       "table api_tokens: 1 rows where name is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    fs::path image = dir_.path() / "image.db";
    // Without this the changes of earlier cases would pile up and hide the reason under test.
    fs::remove(image);
    {
      // The store must be closed before the check, so that the change is in the main file and not
      // in a log beside it.
      auto store = SideStore::Open(image);
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->Transaction([&](SideDb& db) { return db.Exec(c.sql); }));
    }
    auto checked = SideStore::CheckImage(image);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.reason);
    // BuildFrom has to refuse the same image on its own, even if a caller skips CheckImage.
    EXPECT_FALSE(SideStore::BuildFrom(image, dir_.path() / "built.db"));
  }
}

TEST_F(SideStoreTest, ReplaceSwitchesTheFileUnderTheOpenStore) {
  auto store = OpenStore();
  ASSERT_TRUE(AddTotals(*store, "old"));
  fs::path other = dir_.path() / "other.db";
  {
    // Closed at the end of this scope, so the file is complete by itself when it is renamed later.
    auto made = SideStore::Open(other);
    ASSERT_TRUE(made);
    ASSERT_TRUE(AddTotals(**made, "new"));
  }
  // A failed switch leaves the old file open and whole.
  EXPECT_FALSE(store->Replace([] { return Status(Fail("no")); }));
  EXPECT_EQ(ClientIds(*store, "traffic_totals"), std::vector<std::string>{"old"});
  ASSERT_TRUE(store->Replace([&]() -> Status {
    EXPECT_FALSE(fs::exists(file_.string() + "-wal")) << "the log is folded in before the switch";
    // The rename puts the new file at the same path, and the store opens that path again once the
    // callback succeeds.
    fs::rename(other, file_);
    return {};
  }));
  EXPECT_EQ(ClientIds(*store, "traffic_totals"), std::vector<std::string>{"new"});
  // A write after the switch shows that the store is fully usable, not just readable.
  EXPECT_TRUE(AddTotals(*store, "more"));
}

}  // namespace
}  // namespace tunlark::database
