#include "database/sidestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ctime>
#include <set>
#include <vector>

#include "platform/log.h"

namespace tunlark::database {
namespace {

// Each entry brings the schema from its index to the next version; entries
// are only ever appended.
const std::vector<std::string_view> kMigrations = {
    // 1: lifetime traffic, traffic history, API tokens, share links, client limits.
    R"sql(
      CREATE TABLE traffic_totals (
        client INTEGER PRIMARY KEY,
        client_id TEXT NOT NULL UNIQUE,
        total_rx INTEGER NOT NULL DEFAULT 0,
        total_tx INTEGER NOT NULL DEFAULT 0,
        last_rx INTEGER NOT NULL DEFAULT 0,
        last_tx INTEGER NOT NULL DEFAULT 0,
        open_start INTEGER NOT NULL DEFAULT 0,
        open_5m_rx INTEGER NOT NULL DEFAULT 0,
        open_5m_tx INTEGER NOT NULL DEFAULT 0,
        open_1h_rx INTEGER NOT NULL DEFAULT 0,
        open_1h_tx INTEGER NOT NULL DEFAULT 0,
        open_1d_rx INTEGER NOT NULL DEFAULT 0,
        open_1d_tx INTEGER NOT NULL DEFAULT 0
      );
      CREATE TABLE traffic_5m (
        start INTEGER NOT NULL,
        client INTEGER NOT NULL,
        rx INTEGER NOT NULL,
        tx INTEGER NOT NULL,
        PRIMARY KEY (start, client)
      ) WITHOUT ROWID;
      CREATE TABLE traffic_1h (
        start INTEGER NOT NULL,
        client INTEGER NOT NULL,
        rx INTEGER NOT NULL,
        tx INTEGER NOT NULL,
        PRIMARY KEY (start, client)
      ) WITHOUT ROWID;
      CREATE TABLE traffic_1d (
        start INTEGER NOT NULL,
        client INTEGER NOT NULL,
        rx INTEGER NOT NULL,
        tx INTEGER NOT NULL,
        PRIMARY KEY (start, client)
      ) WITHOUT ROWID;
      CREATE TABLE api_tokens (
        id INTEGER PRIMARY KEY,
        name TEXT NOT NULL,
        hash TEXT NOT NULL UNIQUE,
        created_at INTEGER NOT NULL,
        last_used_at INTEGER,
        expires_at INTEGER
      );
      CREATE TABLE share_links (
        hash TEXT PRIMARY KEY,
        client_id TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        expires_at INTEGER NOT NULL,
        used_at INTEGER
      );
      CREATE INDEX share_links_client ON share_links (client_id);
      CREATE TABLE client_limits (
        client_id TEXT PRIMARY KEY,
        expires_at INTEGER,
        quota_bytes INTEGER,
        quota_period TEXT,
        quota_reset_day INTEGER,
        period_start INTEGER,
        period_base INTEGER NOT NULL DEFAULT 0
      );
    )sql",
    // 2: client isolation per server, access rules and speed limits per client.
    R"sql(
      CREATE TABLE server_isolation (
        server_id TEXT PRIMARY KEY
      );
      CREATE TABLE client_access_rules (
        client_id TEXT NOT NULL,
        position INTEGER NOT NULL,
        rule TEXT NOT NULL,
        PRIMARY KEY (client_id, position)
      );
      CREATE TABLE client_speed_limits (
        client_id TEXT PRIMARY KEY,
        down_kbit INTEGER,
        up_kbit INTEGER
      );
    )sql",
    // 3: token kinds; the tokens made before stay full.
    R"sql(
      ALTER TABLE api_tokens ADD COLUMN kind TEXT NOT NULL DEFAULT 'full';
    )sql",
};

// Tables whose rows belong to one client of db.json, by their client_id.
constexpr std::array kClientTables = {"traffic_totals", "share_links", "client_limits",
                                      "client_access_rules", "client_speed_limits"};

// Traffic history rows name their client by the short key of its
// traffic_totals row. They are laid out by time, so that a pass appends
// and retention cuts at one end; removing a client's rows scans them.
constexpr std::array kHistoryTables = {"traffic_5m", "traffic_1h", "traffic_1d"};

Status RemoveOrphanHistory(SideDb& db) {
  for (const char* table : kHistoryTables) {
    auto done = db.Exec(fmt::format(
        "DELETE FROM {} WHERE client NOT IN (SELECT client FROM traffic_totals)", table));
    if (!done) return done;
  }
  return {};
}

// Rows of servers that db.json no longer has.
Status RemoveUnknownServers(SideDb& db, const Database& database) {
  auto ids = db.Prepare("SELECT server_id FROM server_isolation");
  if (!ids) return Fail(ids.error());
  std::vector<std::string> gone;
  for (;;) {
    auto row = ids->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    const std::string id = ids->Text(0);
    if (std::none_of(database.Servers.begin(), database.Servers.end(),
                     [&](const Server& server) { return server.ID == id; })) {
      gone.push_back(id);
    }
  }
  auto remove = db.Prepare("DELETE FROM server_isolation WHERE server_id = ?1");
  if (!remove) return Fail(remove.error());
  for (const auto& id : gone) {
    remove->Reset();
    if (auto removed = remove->Bind(1, id).Run(); !removed) return removed;
  }
  return {};
}

Error SqlError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

Status ExecOn(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) == SQLITE_OK) {
    return {};
  }
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Fail(text);
}

Result<int64_t> QueryInt(sqlite3* db, std::string_view sql) {
  auto statement = SideDb(db).Prepare(sql);
  if (!statement) return Fail(statement.error());
  auto row = statement->Step();
  if (!row) return Fail(row.error());
  return *row ? statement->Int(0) : 0;
}

Result<std::string> QueryText(sqlite3* db, std::string_view sql) {
  auto statement = SideDb(db).Prepare(sql);
  if (!statement) return Fail(statement.error());
  auto row = statement->Step();
  if (!row) return Fail(row.error());
  return *row ? statement->Text(0) : std::string();
}

// Creates the file 0600 before SQLite sees it: SQLite gives its -wal and
// -shm files the database file's mode.
Status CreatePrivate(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoText(errno));
  int changed = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (changed != 0) return Fail(ErrnoText(err));
  return {};
}

Status Migrate(sqlite3* db) {
  auto version = QueryInt(db, "PRAGMA user_version");
  if (!version) return Fail(version.error());
  const auto known = static_cast<int64_t>(kMigrations.size());
  if (*version > known) {
    return Fail(fmt::format("версия схемы {} новее известной {}", *version, known));
  }
  for (int64_t v = *version; v < known; ++v) {
    std::string sql = fmt::format("BEGIN IMMEDIATE; {} PRAGMA user_version = {}; COMMIT;",
                                  kMigrations[static_cast<size_t>(v)], v + 1);
    if (auto done = ExecOn(db, sql); !done) {
      (void)ExecOn(db, "ROLLBACK");
      return done;
    }
  }
  return {};
}

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

Result<Connection> OpenFile(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int opened = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  Connection connection(db);
  if (opened != SQLITE_OK) return Fail(db ? SqlError(db, "open") : Error("open: out of memory"));
  return connection;
}

// Writes the whole of `from` over `to` with SQLite's online backup; `what`
// names the step in the error.
Status CopyWhole(sqlite3* from, sqlite3* to, std::string_view what) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (!backup) return Fail(SqlError(to, what));
  int step = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return Fail(SqlError(to, what));
  return {};
}

// Opens `file` and brings it to the current schema; any failure means the
// file cannot be used as it is.
Result<sqlite3*> OpenChecked(const std::filesystem::path& file) {
  if (auto created = CreatePrivate(file); !created) return Fail(created.error());
  auto opened =
      OpenFile(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  if (!opened) return Fail(opened.error());
  sqlite3* db = opened->release();
  auto fail = [db](Error error) {
    sqlite3_close(db);
    return Fail(std::move(error));
  };
  sqlite3_busy_timeout(db, 5000);
  auto check = QueryText(db, "PRAGMA quick_check");
  if (!check) return fail(check.error());
  if (*check != "ok") return fail(Error(*check));
  auto mode = QueryText(db, "PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail(Error("journal mode " + *mode));
  if (auto sync = ExecOn(db, "PRAGMA synchronous = FULL"); !sync) return fail(sync.error());
  if (auto migrated = Migrate(db); !migrated) return fail(migrated.error());
  return db;
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

// Moves the store and its journal files out of the way, keeping them for
// the administrator.
Result<std::filesystem::path> SetAside(const std::filesystem::path& file) {
  std::filesystem::path aside = file;
  aside += ".damaged-" + LocalStamp();
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) return Fail(ec.message());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path from = file, to = aside;
    from += suffix;
    to += suffix;
    std::filesystem::rename(from, to, ec);  // absent journals are fine
  }
  return aside;
}

}  // namespace

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::Step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return Fail(SqlError(db_, "step"));
  }
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Status SideDb::Exec(std::string_view sql) { return ExecOn(db_, sql); }

Result<Statement> SideDb::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return Fail(SqlError(db_, "prepare"));
  }
  return Statement(db_, stmt);
}

Result<std::unique_ptr<SideStore>> SideStore::Open(const std::filesystem::path& file) {
  auto db = OpenChecked(file);
  if (!db) {
    auto aside = SetAside(file);
    if (!aside) return Fail("tunlark.db: " + db.error().message + "; " + aside.error().message);
    platform::Logf("⚠️  Файл {} повреждён ({}), сохранён как {}; создаю новый", file.string(),
                   db.error().message, aside->string());
    db = OpenChecked(file);
    if (!db) return Fail(db.error());
  }
  return std::unique_ptr<SideStore>(new SideStore(*db));
}

SideStore::~SideStore() { sqlite3_close(db_); }

Status SideStore::Transaction(const std::function<Status(SideDb&)>& work) {
  platform::MutexLock guard(lock_);
  if (auto begun = ExecOn(db_, "BEGIN IMMEDIATE"); !begun) return begun;
  SideDb db(db_);
  Status done = work(db);
  if (done) done = ExecOn(db_, "COMMIT");
  if (!done) (void)ExecOn(db_, "ROLLBACK");
  return done;
}

Status SideStore::Prune(const Database& database) {
  std::set<std::string> known;
  for (const auto& client : database.Clients) known.insert(client.ID);
  return Transaction([&](SideDb& db) -> Status {
    bool totals_removed = false;
    for (const char* table : kClientTables) {
      auto ids = db.Prepare(fmt::format("SELECT DISTINCT client_id FROM {}", table));
      if (!ids) return Fail(ids.error());
      std::vector<std::string> gone;
      for (;;) {
        auto row = ids->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        if (!known.contains(ids->Text(0))) gone.push_back(ids->Text(0));
      }
      auto remove = db.Prepare(fmt::format("DELETE FROM {} WHERE client_id = ?1", table));
      if (!remove) return Fail(remove.error());
      for (const auto& id : gone) {
        remove->Reset();
        if (auto removed = remove->Bind(1, id).Run(); !removed) return removed;
      }
      if (std::string_view(table) == "traffic_totals" && !gone.empty()) totals_removed = true;
    }
    if (auto servers = RemoveUnknownServers(db, database); !servers) return servers;
    return totals_removed ? RemoveOrphanHistory(db) : Status{};
  });
}

Status SideStore::ForgetClient(std::string_view client_id) {
  return Transaction([&](SideDb& db) -> Status {
    bool totals_removed = false;
    for (const char* table : kClientTables) {
      auto remove = db.Prepare(fmt::format("DELETE FROM {} WHERE client_id = ?1", table));
      if (!remove) return Fail(remove.error());
      if (auto removed = remove->Bind(1, client_id).Run(); !removed) return removed;
      if (std::string_view(table) == "traffic_totals" && db.Changes() > 0) totals_removed = true;
    }
    return totals_removed ? RemoveOrphanHistory(db) : Status{};
  });
}

Status SideStore::BackupTo(const std::filesystem::path& target) {
  platform::MutexLock guard(lock_);
  std::error_code ec;
  std::filesystem::remove(target, ec);
  if (auto created = CreatePrivate(target); !created) return created;
  auto copy = OpenFile(target, SQLITE_OPEN_READWRITE);
  if (!copy) return Fail(copy.error());
  return CopyWhole(db_, copy->get(), "backup");
}

Status SideStore::RestoreFrom(const std::filesystem::path& source) {
  platform::MutexLock guard(lock_);
  auto from = OpenFile(source, SQLITE_OPEN_READONLY);
  if (!from) return Fail(from.error());
  if (auto copied = CopyWhole(from->get(), db_, "restore"); !copied) return copied;
  return Migrate(db_);
}

Status SideStore::Check(const std::filesystem::path& file) {
  auto opened = OpenFile(file, SQLITE_OPEN_READONLY);
  if (!opened) return Fail(opened.error());
  sqlite3* db = opened->get();
  auto check = QueryText(db, "PRAGMA integrity_check");
  if (!check) return Fail(check.error());
  if (*check != "ok") return Fail(*check);
  auto version = QueryInt(db, "PRAGMA user_version");
  if (!version) return Fail(version.error());
  if (*version > static_cast<int64_t>(kMigrations.size())) {
    return Fail(fmt::format("schema version {} is newer than {}", *version, kMigrations.size()));
  }
  return {};
}

int SideStore::SchemaVersion() const {
  platform::MutexLock guard(lock_);
  auto version = QueryInt(db_, "PRAGMA user_version");
  return version ? static_cast<int>(*version) : -1;
}

int SideStoreSchemaVersion() { return static_cast<int>(kMigrations.size()); }

}  // namespace tunlark::database
