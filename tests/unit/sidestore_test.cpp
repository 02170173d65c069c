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
  ~SideStoreTest() override { platform::SetLogSink(nullptr); }

  std::unique_ptr<SideStore> OpenStore() {
    auto store = SideStore::Open(file_);
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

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
      auto select = db.Prepare(std::string("SELECT client_id FROM ") + table + " ORDER BY 1");
      if (!select) return Fail(select.error());
      while (auto row = select->Step()) {
        if (!*row) break;
        ids.push_back(select->Text(0));
      }
      return {};
    });
    return ids;
  }

  testing::TempDir dir_;
  fs::path file_ = dir_.path() / "tunlark.db";
  std::vector<std::string> log_;
};

TEST_F(SideStoreTest, NewStoreIsPrivateInWalModeAtTheCurrentSchema) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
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
         fs::resize_file(f, 1000);
       }},
      {"newer schema",
       [](const fs::path& f) {
         auto store = SideStore::Open(f);
         ASSERT_TRUE(store);
         ASSERT_TRUE((*store)->Transaction([](SideDb& db) { return db.Exec("PRAGMA user_version = 999"); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    log_.clear();
    c.damage(file_);
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(AddTotals(*store, "1"));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("⚠️  Файл " + file_.string() + " повреждён ("), std::string::npos);
    EXPECT_NE(log_[0].find("создаю новый"), std::string::npos);
    auto names = Names(dir_.path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.starts_with("tunlark.db.damaged-"); }),
              1)
        << "the damaged file is kept";
  }
}

TEST_F(SideStoreTest, FailedTransactionChangesNothing) {
  auto store = OpenStore();
  auto status = store->Transaction([](SideDb& db) -> Status {
    if (auto done = db.Exec("INSERT INTO traffic_totals (client_id) VALUES ('1')"); !done) return done;
    return Fail("stop");
  });
  EXPECT_FALSE(status);
  EXPECT_TRUE(ClientIds(*store, "traffic_totals").empty());
  EXPECT_FALSE(store->Transaction([](SideDb& db) { return db.Exec("INSERT INTO nowhere VALUES (1)"); }));
}

TEST_F(SideStoreTest, PruneAndForgetRemoveRowsOfClientsThatAreGone) {
  auto store = OpenStore();
  for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(AddTotals(*store, id));
  ASSERT_TRUE(store->Transaction([](SideDb& db) {
    return db.Exec("INSERT INTO share_links VALUES ('h1', '3', 0, 0, NULL), ('h2', '9', 0, 0, NULL)");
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

  ASSERT_TRUE(store->ForgetClient("3"));
  EXPECT_EQ(ClientIds(*store, "traffic_totals"), std::vector<std::string>{"1"});
  EXPECT_TRUE(ClientIds(*store, "share_links").empty());
}

TEST_F(SideStoreTest, BackupIsACompletePrivateCopy) {
  auto store = OpenStore();
  ASSERT_TRUE(AddTotals(*store, "1"));
  fs::path copy = dir_.path() / "copy.db";
  ASSERT_TRUE(store->BackupTo(copy));
  EXPECT_EQ(ModeOf(copy), 0600u);
  auto reopened = SideStore::Open(copy);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ClientIds(**reopened, "traffic_totals"), std::vector<std::string>{"1"});
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace tunlark::database
