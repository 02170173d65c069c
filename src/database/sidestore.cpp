#include "database/sidestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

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
    // 3: per-client settings of the configuration and the networks behind a client.
    R"sql(
      CREATE TABLE client_settings (
        client_id TEXT PRIMARY KEY,
        routes TEXT,
        dns TEXT,
        mtu INTEGER,
        keepalive INTEGER,
        networks TEXT
      );
    )sql",
    // 4: token kinds; the tokens made before stay full.
    R"sql(
      ALTER TABLE api_tokens ADD COLUMN kind TEXT NOT NULL DEFAULT 'full';
    )sql",
    // 5: the audit log, notification channels and the marks of warnings sent.
    R"sql(
      CREATE TABLE IF NOT EXISTS audit_log (
        id INTEGER PRIMARY KEY,
        at INTEGER NOT NULL,
        actor TEXT NOT NULL,
        actor_kind TEXT NOT NULL,
        address TEXT NOT NULL,
        method TEXT NOT NULL,
        route TEXT NOT NULL,
        object_kind TEXT NOT NULL,
        object_id TEXT NOT NULL,
        object_name TEXT NOT NULL,
        status INTEGER NOT NULL
      );
      CREATE INDEX IF NOT EXISTS audit_log_at ON audit_log (at);
      CREATE INDEX IF NOT EXISTS audit_log_object ON audit_log (object_id, id);
      CREATE TABLE IF NOT EXISTS notify_channels (
        id INTEGER PRIMARY KEY,
        kind TEXT NOT NULL,
        name TEXT NOT NULL,
        target TEXT NOT NULL,
        secret TEXT NOT NULL,
        events TEXT NOT NULL,
        enabled INTEGER NOT NULL DEFAULT 1,
        created_at INTEGER NOT NULL
      );
      CREATE TABLE IF NOT EXISTS notify_marks (
        event TEXT NOT NULL,
        client_id TEXT NOT NULL,
        sent_at INTEGER NOT NULL,
        PRIMARY KEY (event, client_id)
      );
    )sql",
};

// Tables whose rows belong to one client of db.json, by their client_id.
constexpr std::array kClientTables = {
    "traffic_totals",      "share_links",     "client_limits", "client_access_rules",
    "client_speed_limits", "client_settings", "notify_marks"};

// Traffic history rows name their client by the short key of its
// traffic_totals row. They are laid out by time, so that a pass appends
// and retention cuts at one end; removing a client's rows scans them.
constexpr std::array kHistoryTables = {"traffic_5m", "traffic_1h", "traffic_1d"};

// Has to run after the traffic_totals rows are deleted and in the same transaction, since a
// history row is an orphan only once no total carries its number. SQLite may give a freed INTEGER
// PRIMARY KEY out again, and history left behind would then count for another client.
Status RemoveOrphanHistory(SideDb& db) {
  for (const char* table : kHistoryTables) {
    auto done = db.Exec(fmt::format(
        "DELETE FROM {} WHERE client NOT IN (SELECT client FROM traffic_totals)", table));
    if (!done) return done;
  }
  return {};
}

// Removes the rows of `table` whose `column` names none of `known`; answers
// how many distinct ids went.
Result<size_t> RemoveRowsNotIn(SideDb& db, std::string_view table, std::string_view column,
                               const std::set<std::string>& known) {
  // Ids are collected first, so the table does not change under the SELECT that reads it. With
  // `known` {a, b} and rows of a, c, c, c the answer is 1, although three rows go.
  std::vector<std::string> gone;
  auto ids = db.ForEachRow(fmt::format("SELECT DISTINCT {} FROM {}", column, table),
                           [&](const Statement& row) {
                             if (!known.contains(row.Text(0))) gone.push_back(row.Text(0));
                           });
  if (!ids) return Fail(ids.error());
  auto remove = db.Prepare(fmt::format("DELETE FROM {} WHERE {} = ?1", table, column));
  if (!remove) return Fail(remove.error());
  for (const auto& id : gone) {
    // SQLite refuses to bind to a statement that has been stepped and not yet reset.
    remove->Reset();
    if (auto removed = remove->Bind(1, id).Run(); !removed) return Fail(removed.error());
  }
  return gone.size();
}

// Reads the message of the latest call on `db`, so nothing else may use the connection between the
// failure and this.
Error SqlError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Runs the statements of `sql` in order and stops at the first that fails. A transaction opened
// earlier in the same text then stays open, and the caller has to roll it back, as MigrateTo does.
Status ExecOn(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec wants a terminated string, which a string_view does not promise, hence the copy.
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) == SQLITE_OK) {
    return {};
  }
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Fail(text);
}

// First column of the first row. No row gives 0, which the caller cannot tell from a stored 0.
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
  // The mode given to open counts only when the file is created, so fchmod sets it for a file that
  // was already there. Existing content is kept.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoText(errno));
  int changed = ::fchmod(fd, 0600);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (changed != 0) return Fail(ErrnoText(err));
  return {};
}

// Brings `db` from its version up to `target` (at most the newest).
Status MigrateTo(sqlite3* db, int64_t target) {
  // A store at version 3 with target 5 runs entries 3 and 4, which leave it at 4 and then 5. A
  // version above `target` but still known is left alone, as there is no way back down.
  auto version = QueryInt(db, "PRAGMA user_version");
  if (!version) return Fail(version.error());
  const auto known = static_cast<int64_t>(kMigrations.size());
  if (*version > known) {
    return Fail(fmt::format("версия схемы {} новее известной {}", *version, known));
  }
  for (int64_t v = *version; v < std::min(target, known); ++v) {
    // The version number is written in the same transaction as the change it stands for, so an
    // interrupted step leaves both or neither. Each step commits by itself: when the second of two
    // fails, the first stays done and the next open goes on from there.
    std::string sql = fmt::format("BEGIN IMMEDIATE; {} PRAGMA user_version = {}; COMMIT;",
                                  kMigrations[static_cast<size_t>(v)], v + 1);
    if (auto done = ExecOn(db, sql); !done) {
      (void)ExecOn(db, "ROLLBACK");
      return done;
    }
  }
  return {};
}

Status Migrate(sqlite3* db) { return MigrateTo(db, static_cast<int64_t>(kMigrations.size())); }

// Folds the log into the file and empties it; fails when another
// connection keeps part of it in use.
Status FoldLog(sqlite3* db) {
  int log_frames = 0, folded = 0;
  // TRUNCATE waits for readers that still need the log, then cuts it to zero length. After success
  // the main file alone holds every commit, which WriteImage and Replace rely on.
  int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &folded);
  if (rc != SQLITE_OK) return Fail(SqlError(db, "checkpoint"));
  return {};
}

// Nothing of a file's schema may run as a side effect of reading it.
void Harden(sqlite3* db) {
  // These settings belong to the connection and not to the file, so they must be made before the
  // first query on it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

struct SchemaObject {
  // The sql text takes part in the comparison, so even another spacing inside a table definition
  // counts as a difference. Rewording an old migration would therefore make images of stores
  // created with the earlier wording fail in OpenImage.
  std::string type, name, table, sql;
  bool operator==(const SchemaObject&) const = default;
};

// The ordering lets two schemas be compared with ==. Indexes that SQLite makes itself for UNIQUE
// and PRIMARY KEY have no sql and read as empty text.
Result<std::vector<SchemaObject>> SchemaOf(sqlite3* db) {
  std::vector<SchemaObject> objects;
  auto read = SideDb(db).ForEachRow(
      "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name",
      [&](const Statement& row) {
        objects.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3)});
      });
  if (!read) return Fail(read.error());
  return objects;
}

// Called once the two lists are known to differ. An altered table equals nothing in `ours`, so it
// is reported as foreign and not as missing. Names from the image are escaped because they end up
// in a message; ours come from the migrations.
std::string SchemaDifference(const std::vector<SchemaObject>& theirs,
                             const std::vector<SchemaObject>& ours) {
  for (const auto& object : theirs) {
    if (std::find(ours.begin(), ours.end(), object) == ours.end()) {
      return fmt::format("{} {} is not part of the panel's schema",
                         platform::EscapeControls(object.type),
                         platform::EscapeControls(object.name));
    }
  }
  // A missing table is named rather than the indexes that go with it.
  for (bool tables : {true, false}) {
    for (const auto& object : ours) {
      if ((object.type == "table") != tables) continue;
      if (std::find(theirs.begin(), theirs.end(), object) == theirs.end()) {
        return fmt::format("{} {} is missing", object.type, object.name);
      }
    }
  }
  return "schema differs";
}

struct Column {
  std::string name;
  int type;  // SQLITE_INTEGER or SQLITE_TEXT
};

// Columns 1 and 2 of table_info are the name and the declared type. Anything but TEXT is taken for
// an integer, which holds while the migrations declare only TEXT and INTEGER columns; a new kind
// of column needs a case here and in the checks built on it.
Result<std::vector<Column>> ColumnsOf(sqlite3* db, const std::string& table) {
  std::vector<Column> columns;
  auto read =
      SideDb(db).ForEachRow(fmt::format("PRAGMA table_info({})", table), [&](const Statement& row) {
        columns.push_back({row.Text(1), row.Text(2) == "TEXT" ? SQLITE_TEXT : SQLITE_INTEGER});
      });
  if (!read) return Fail(read.error());
  return columns;
}

// Copies every row of `table` from `source` to `target`, each value checked
// to have its column's type (NULL is left to the column's constraint).
Status CopyRows(sqlite3* source, sqlite3* target, sqlite3* reference, const std::string& table) {
  // Names come from the reference and not from the image, and both statements list them, so values
  // are matched by name. For columns client_id and rule the lists become "client_id, rule" and
  // "?1, ?2".
  auto columns = ColumnsOf(reference, table);
  if (!columns) return Fail(columns.error());
  std::string names, slots;
  for (size_t i = 0; i < columns->size(); ++i) {
    names += (i ? ", " : "") + (*columns)[i].name;
    slots += fmt::format("{}?{}", i ? ", " : "", i + 1);
  }
  auto read = SideDb(source).Prepare(fmt::format("SELECT {} FROM {}", names, table));
  if (!read) return Fail(read.error());
  auto write =
      SideDb(target).Prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, slots));
  if (!write) return Fail(write.error());
  for (int64_t row_number = 1;; ++row_number) {
    auto row = read->Step();
    if (!row) return Fail(row.error());
    // The only successful way out, also for an empty table. The rows written so far become lasting
    // only when the caller commits.
    if (!*row) return {};
    write->Reset();
    for (size_t i = 0; i < columns->size(); ++i) {
      const int column = static_cast<int>(i);
      sqlite3_value* value = read->Value(column);
      const int type = sqlite3_value_type(value);
      // A SQLite INTEGER column can hold text that is not a number, so the declared type proves
      // nothing about the stored value.
      if (type != SQLITE_NULL && type != (*columns)[i].type) {
        return Fail(fmt::format("table {}, row {}: {} is not {}", table, row_number,
                                (*columns)[i].name,
                                (*columns)[i].type == SQLITE_TEXT ? "text" : "an integer"));
      }
      write->BindValue(column + 1, value);
    }
    // Constraints speak up here: a NULL in a NOT NULL column or a repeated key fails with the
    // table and the row, counted from 1.
    if (auto written = write->Run(); !written) {
      return Fail(fmt::format("table {}, row {}: {}", table, row_number, written.error().message));
    }
  }
}

// Pieces of an image handed to a sink at a time.
constexpr int64_t kImageChunk = 3 << 18;  // 768 KiB: whole groups of base64

// Statements on the connection must be finalized before it goes, or sqlite3_close refuses and
// leaves the connection open.
struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

Result<Connection> OpenFile(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int opened = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  // SQLite usually returns a handle even when opening fails, and that handle must be closed too.
  // Taking ownership before the check covers this and keeps it alive while its message is read.
  Connection connection(db);
  if (opened != SQLITE_OK) return Fail(db ? SqlError(db, "open") : Error("open: out of memory"));
  return connection;
}

// Writes the whole of `from` over `to` with SQLite's online backup; `what`
// names the step in the error.
Status CopyWhole(sqlite3* from, sqlite3* to, std::string_view what) {
  // Backup errors are kept on the destination connection, so they are read from `to`.
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (!backup) return Fail(SqlError(to, what));
  int step = sqlite3_backup_step(backup, -1);
  // Frees the backup object whether or not the step worked, so it comes before the result is
  // looked at. The -1 above asks for all pages in one step.
  sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return Fail(SqlError(to, what));
  return {};
}

// Opens `file` and brings it to the current schema; any failure means the
// file cannot be used as it is.
Result<sqlite3*> OpenChecked(const std::filesystem::path& file) {
  if (auto created = CreatePrivate(file); !created) return Fail(created.error());
  auto opened = OpenFile(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  if (!opened) return Fail(opened.error());
  // From here the raw handle is owned by hand: failures must leave through `fail`, which closes
  // it, and on success the caller has to close it.
  sqlite3* db = opened->release();
  auto fail = [db](Error error) {
    sqlite3_close(db);
    return Fail(std::move(error));
  };
  sqlite3_busy_timeout(db, 5000);
  // Checked before the journal mode and the migrations change anything. A new, empty file passes
  // with "ok" and version 0, and Migrate then builds the whole schema.
  auto check = QueryText(db, "PRAGMA quick_check");
  if (!check) return fail(check.error());
  if (*check != "ok") return fail(Error(*check));
  auto mode = QueryText(db, "PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail(Error("journal mode " + *mode));
  // This setting is not stored in the file, so every connection that writes has to make it again.
  if (auto sync = ExecOn(db, "PRAGMA synchronous = FULL"); !sync) return fail(sync.error());
  if (auto migrated = Migrate(db); !migrated) return fail(migrated.error());
  return db;
}

// The first `size` bytes of a file (fewer when it is shorter), or nothing
// when it cannot be read.
std::optional<std::string> ReadPrefix(const std::filesystem::path& file, size_t size) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(size, '\0');
  ssize_t got = ::pread(fd, bytes.data(), size, 0);
  ::close(fd);
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

uint32_t BigEndian32(const unsigned char* p) {
  // Widening each byte first keeps a high top byte from being shifted into the sign bit of an int.
  // The bytes 37 7f 06 82 give 0x377f0682.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// No error when the store's write-ahead log can be its own; otherwise why not. SQLite
// passes over a log whose header is damaged without a word, and the commits
// in it are lost; one of another page size belongs to another file.
Status CheckLog(const std::filesystem::path& file) {
  std::filesystem::path wal = file;
  wal += "-wal";
  auto text = ReadPrefix(wal, 32);
  // A missing or empty log holds no commits, so there is nothing to lose by opening the store.
  if (!text || text->empty()) return {};
  if (text->size() < 32) return Fail("журнал WAL обрезан");
  const auto* header = reinterpret_cast<const unsigned char*>(text->data());
  const uint32_t magic = BigEndian32(header);
  // The lowest bit only selects the checksum's byte order, so it is masked out and both 0x377f0682
  // and 0x377f0683 pass.
  if ((magic & ~1u) != 0x377f0682u || BigEndian32(header + 4) != 3007000u) {
    return Fail("журнал WAL повреждён");
  }
  // The header's checksum over its first 24 bytes, in the byte order the
  // magic number names.
  const bool big = (magic & 1u) != 0;
  uint32_t s0 = 0, s1 = 0;
  for (int i = 0; i < 24; i += 8) {
    uint32_t x0 = BigEndian32(header + i), x1 = BigEndian32(header + i + 4);
    // The words were read as big-endian; swapping turns them into the little-endian values an even
    // magic number calls for. The stored sums themselves are big-endian either way.
    if (!big) {
      x0 = __builtin_bswap32(x0);
      x1 = __builtin_bswap32(x1);
    }
    // Order matters: s1 takes in the s0 just updated, and s0 the s1 of the round before. From
    // zero, the words 1 and 2 give s0 = 1 and s1 = 3; a following pair of zeros gives 4 and 7.
    // Overflow wraps, as the format expects.
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  if (s0 != BigEndian32(header + 24) || s1 != BigEndian32(header + 28)) {
    return Fail("журнал WAL повреждён");
  }
  auto db = ReadPrefix(file, 100);
  // A database file shorter than its 100-byte header has no page size to compare, so the log
  // passes on its checksum alone.
  if (db && db->size() >= 100) {
    const auto* head = reinterpret_cast<const unsigned char*>(db->data());
    uint32_t own = (uint32_t{head[16]} << 8) | head[17];
    // The database header has two bytes for the page size, so 65536 is stored as 1. Bytes 10 00
    // mean 4096. The log's header has four bytes and holds the size as it is.
    if (own == 1) own = 65536;
    if (BigEndian32(header + 8) != own) return Fail("журнал WAL от другой базы");
  }
  return {};
}

std::string LocalStamp() {
  time_t now = static_cast<time_t>(platform::UnixSeconds(platform::SystemClock().Wall()));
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
  // The main file moves first, so when it cannot be moved the journals stay beside it.
  if (ec) return Fail(ec.message());
  for (const char* suffix : {"-wal", "-shm"}) {
    // The journals keep the new name plus their suffix, so SQLite still finds them with the file
    // set aside, and no old log stays beside the store created next.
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
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the view need not outlive the call.
  // Parameters are numbered from 1, while result columns are numbered from 0.
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindValue(int index, sqlite3_value* value) {
  sqlite3_bind_value(stmt_, index, value);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::Bind(int index, std::optional<int64_t> value) {
  return value ? Bind(index, *value) : BindNull(index);
}

// False means that the statement has finished; a failure comes back as the error.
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

// Rows are passed over until the statement is done. Writes happen only when stepped, so binding
// without Run changes nothing.
Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old values. Clearing makes a parameter that is not bound again NULL,
  // so nothing leaks from one row into the next.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::Text(int column) const {
  // The text is fetched before its length because fetching may convert the value, and the length
  // must be that of the converted text. NULL reads as an empty string.
  const auto* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Status SideDb::Exec(std::string_view sql) { return ExecOn(db_, sql); }

// The statement holds the connection itself and not this SideDb, so a temporary SideDb(db) is
// enough to make one. Only the first statement of `sql` is compiled.
Result<Statement> SideDb::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return Fail(SqlError(db_, "prepare"));
  }
  return Statement(db_, stmt);
}

Result<std::unique_ptr<SideStore>> SideStore::Open(const std::filesystem::path& file) {
  Result<sqlite3*> db = Fail("");
  // Comes before OpenChecked because SQLite would pass over a damaged log when it opens the file.
  // A bad log is thus handled like a damaged store, with log and file set aside together.
  if (auto log = CheckLog(file); !log) {
    db = Fail(log.error());
  } else {
    db = OpenChecked(file);
  }
  if (!db) {
    auto aside = SetAside(file);
    if (!aside) return Fail("tunlark.db: " + db.error().message + "; " + aside.error().message);
    platform::Logf(
        "⚠️  Файл {} повреждён ({}), сохранён как {}; создаю новый",
        file.string(), db.error().message, aside->string());
    // The path is free now, so this creates an empty store and migrates it from version 0. A
    // second failure is final.
    db = OpenChecked(file);
    if (!db) return Fail(db.error());
  }
  return std::unique_ptr<SideStore>(new SideStore(*db, file));
}

SideStore::~SideStore() {
  platform::TimedMutexLock guard(lock_);
  sqlite3_close(db_);
}

Status SideStore::Transaction(const std::function<Status(SideDb&)>& work) {
  // The wait is on the host's own locks, so it goes by the host's own clock.
  const auto deadline = platform::SystemClock().Steady() + kBusyWait;
  // Only so many threads wait at once: the rest are answered at once.
  if (waiting_.fetch_add(1) >= kMaxWaiting) {
    waiting_.fetch_sub(1);
    return Fail(ErrorCode::kBusy, "tunlark.db is busy");
  }
  if (!lock_.try_lock_until(deadline)) {
    waiting_.fetch_sub(1);
    return Fail(ErrorCode::kBusy, "tunlark.db is busy");
  }
  waiting_.fetch_sub(1);
  // The same deadline goes along, so waiting for this lock and then for another process together
  // share one kBusyWait.
  Status done = RunTransaction(work, deadline);
  lock_.unlock();
  return done;
}

Status SideStore::RunTransaction(const std::function<Status(SideDb&)>& work,
                                 std::chrono::steady_clock::time_point deadline) {
  // The handle is null after Replace could not reopen the file.
  if (!db_) return Fail("tunlark.db is not open");
  // Once another process was found holding the file, one attempt each
  // until it lets go.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - platform::SystemClock().Steady());
  // A timeout of 0 turns waiting off, so when the time is already used up the value is raised to 1
  // ms.
  sqlite3_busy_timeout(db_, held_elsewhere_ ? 0 : std::max<int>(1, static_cast<int>(left.count())));
  // Takes the write lock at the start, so another writer shows up here, before `work` has done
  // anything.
  if (auto begun = ExecOn(db_, "BEGIN IMMEDIATE"); !begun) {
    // The low byte is the primary code under an extended one: 517 is 0x205 and gives 5,
    // SQLITE_BUSY.
    const int code = sqlite3_errcode(db_) & 0xff;
    held_elsewhere_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    if (held_elsewhere_) return Fail(ErrorCode::kBusy, "tunlark.db is busy");
    return begun;
  }
  held_elsewhere_ = false;
  SideDb db(db_);
  Status done = work(db);
  if (done) done = ExecOn(db_, "COMMIT");
  // Also undoes a COMMIT that failed and left its transaction open, so the next BEGIN does not
  // meet it. The first error is the one returned.
  if (!done) (void)ExecOn(db_, "ROLLBACK");
  return done;
}

// An id missing from `database` counts as removed, so a database only partly filled would cost
// live clients their limits, rules and history.
Status SideStore::Prune(const Database& database) {
  std::set<std::string> clients;
  for (const auto& client : database.Clients) clients.insert(client.ID);
  std::set<std::string> servers;
  for (const auto& server : database.Servers) servers.insert(server.ID);
  return Transaction([&](SideDb& db) -> Status {
    bool totals_removed = false;
    for (const char* table : kClientTables) {
      auto removed = RemoveRowsNotIn(db, table, "client_id", clients);
      if (!removed) return Fail(removed.error());
      // Clearing history scans whole tables, so it is done only when a total has gone.
      if (std::string_view(table) == "traffic_totals" && *removed > 0) totals_removed = true;
    }
    auto isolation = RemoveRowsNotIn(db, "server_isolation", "server_id", servers);
    if (!isolation) return Fail(isolation.error());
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
      // Changes has to be read straight after Run, before another statement replaces the count. An
      // id without rows deletes nothing and is no error.
      if (std::string_view(table) == "traffic_totals" && db.Changes() > 0) totals_removed = true;
    }
    return totals_removed ? RemoveOrphanHistory(db) : Status{};
  });
}

Status SideStore::WriteImage(bool history, const std::function<Status(std::string_view)>& sink) {
  if (!history) return WriteImageWithoutHistory(sink);
  Connection reader;
  int64_t image_size = 0;
  {
    platform::TimedMutexLock guard(lock_);
    if (!db_) return Fail("tunlark.db is not open");
    // Everything is in the file once the log is folded in and emptied; a
    // read transaction begun now reads from the file alone, and while it
    // lasts no checkpoint may write into the file.
    if (auto folded = FoldLog(db_); !folded) return folded;
    auto opened = OpenFile(file_, SQLITE_OPEN_READWRITE);
    if (!opened) return Fail(opened.error());
    reader = std::move(*opened);
    if (auto begun = ExecOn(reader.get(), "BEGIN"); !begun) return begun;
    // A plain BEGIN takes no snapshot yet; this first read does. It has to happen under the lock,
    // before another transaction can write between the folding and the snapshot.
    auto pages = QueryInt(reader.get(), "PRAGMA page_count");
    auto page_size = QueryInt(reader.get(), "PRAGMA page_size");
    if (!pages) return Fail(pages.error());
    if (!page_size) return Fail(page_size.error());
    // With 300 pages of 4096 bytes the image is 1228800 bytes. The size is fixed here, and the
    // copying below runs without the lock, so transactions go on meanwhile.
    image_size = *pages * *page_size;
  }
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::SystemError("open", file_, errno));
  std::string chunk;
  Status done;
  for (int64_t offset = 0; offset < image_size && done;) {
    // A 2 MiB image goes out as 786432, 786432 and 524288 bytes when each read is full. A short
    // read is passed on as it is, and the offset moves by what was read.
    chunk.resize(static_cast<size_t>(std::min<int64_t>(kImageChunk, image_size - offset)));
    ssize_t got = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (got <= 0) {
      // An end of file before the expected size sets no errno, so it is reported as EIO. A sink
      // that fails ends the loop by its own status.
      done = Fail(platform::SystemError("read", file_, got < 0 ? errno : EIO));
      break;
    }
    chunk.resize(static_cast<size_t>(got));
    offset += got;
    done = sink(chunk);
  }
  ::close(fd);
  (void)ExecOn(reader.get(), "COMMIT");
  return done;
}

Status SideStore::WriteImageWithoutHistory(const std::function<Status(std::string_view)>& sink) {
  auto memory = OpenFile(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  if (!memory) return Fail(memory.error());
  {
    platform::TimedMutexLock guard(lock_);
    if (!db_) return Fail("tunlark.db is not open");
    // The lock covers only this copy; the deleting and compacting below work on the private one in
    // memory.
    if (auto copied = CopyWhole(db_, memory->get(), "backup"); !copied) return copied;
  }
  for (const char* table : kHistoryTables) {
    if (auto cleared = ExecOn(memory->get(), fmt::format("DELETE FROM {}", table)); !cleared) {
      return cleared;
    }
  }
  // Deleted rows only free their pages, which would still be in the image. VACUUM rebuilds the
  // database without them.
  if (auto vacuumed = ExecOn(memory->get(), "VACUUM"); !vacuumed) return vacuumed;
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(memory->get(), "main", &size, 0);
  if (!bytes) return Fail("backup: out of memory");
  // The sink gets the whole image in one piece, and the bytes are freed right after, so it must
  // not keep the view.
  Status done =
      sink(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)));
  sqlite3_free(bytes);
  return done;
}

namespace {

// An image opened for reading only, with the reference schema of its version
// beside it.
struct OpenedImage {
  Connection source;
  Connection reference;
  int64_t version = 0;
  std::vector<SchemaObject> schema;
};

Result<OpenedImage> OpenImage(const std::filesystem::path& image) {
  // No locks, no journals, nothing of its schema run. Opening it parses its
  // schema, which is compared before any row is read.
  auto from =
      OpenFile("file:" + image.string() + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!from) return Fail(from.error());
  OpenedImage opened;
  opened.source = std::move(*from);
  sqlite3* source = opened.source.get();
  Harden(source);
  auto check = QueryText(source, "PRAGMA integrity_check");
  if (!check) return Fail(check.error());
  if (*check != "ok") return Fail(*check);
  auto version = QueryInt(source, "PRAGMA user_version");
  if (!version) return Fail(version.error());
  // user_version is a signed number anyone can write into a file, so both ends are checked before
  // it selects migrations. With five entries, 0 to 5 pass.
  if (*version < 0 || *version > static_cast<int64_t>(kMigrations.size())) {
    return Fail(
        fmt::format("schema version {} is not one of 0 to {}", *version, kMigrations.size()));
  }
  opened.version = *version;
  auto reference = OpenFile(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  if (!reference) return Fail(reference.error());
  opened.reference = std::move(*reference);
  // Built to the image's version and not the newest: an image of version 3 has no `kind` column in
  // api_tokens yet and must still match. At version 0 the reference is empty, so the image must be
  // too.
  if (auto made = MigrateTo(opened.reference.get(), *version); !made) return Fail(made.error());
  auto theirs = SchemaOf(source);
  auto ours = SchemaOf(opened.reference.get());
  if (!theirs) return Fail(theirs.error());
  if (!ours) return Fail(ours.error());
  if (*theirs != *ours) return Fail(SchemaDifference(*theirs, *ours));
  opened.schema = std::move(*ours);
  return opened;
}

}  // namespace

// Applies the type rule of CopyRows without writing anything: each column is counted for values
// that are neither its type nor NULL. Table and column names come from the reference schema.
Status SideStore::CheckImage(const std::filesystem::path& image) {
  auto opened = OpenImage(image);
  if (!opened) return Fail(opened.error());
  for (const auto& object : opened->schema) {
    if (object.type != "table") continue;
    auto columns = ColumnsOf(opened->reference.get(), object.name);
    if (!columns) return Fail(columns.error());
    for (const auto& column : *columns) {
      const char* wanted = column.type == SQLITE_TEXT ? "text" : "integer";
      auto wrong = QueryInt(opened->source.get(),
                            fmt::format("SELECT count(*) FROM {} WHERE typeof({}) NOT IN ('{}', "
                                        "'null')",
                                        object.name, column.name, wanted));
      if (!wrong) return Fail(wrong.error());
      if (*wrong > 0) {
        return Fail(fmt::format("table {}: {} rows where {} is not {}", object.name, *wrong,
                                column.name, column.type == SQLITE_TEXT ? "text" : "an integer"));
      }
    }
  }
  return {};
}

Status SideStore::BuildFrom(const std::filesystem::path& image,
                            const std::filesystem::path& target) {
  auto opened = OpenImage(image);
  if (!opened) return Fail(opened.error());
  sqlite3* source = opened->source.get();
  const int64_t version = opened->version;
  std::error_code ec;
  // CreatePrivate keeps what a file already holds, so an earlier target has to go first. Its
  // absence is no error.
  std::filesystem::remove(target, ec);
  if (auto created = CreatePrivate(target); !created) return created;
  auto to = OpenFile(target, SQLITE_OPEN_READWRITE);
  if (!to) return Fail(to.error());
  sqlite3* fresh = to->get();
  if (auto sync = ExecOn(fresh, "PRAGMA synchronous = FULL"); !sync) return sync;
  // The tables are made at the image's version so that the columns match for the copying. Migrate
  // below then raises rows and schema together, giving tokens of a version 3 image the kind
  // 'full'.
  if (auto made = MigrateTo(fresh, version); !made) return made;
  if (auto begun = ExecOn(fresh, "BEGIN IMMEDIATE"); !begun) return begun;
  for (const auto& object : opened->schema) {
    if (object.type != "table") continue;
    if (auto copied = CopyRows(source, fresh, opened->reference.get(), object.name); !copied) {
      (void)ExecOn(fresh, "ROLLBACK");
      return copied;
    }
  }
  if (auto committed = ExecOn(fresh, "COMMIT"); !committed) return committed;
  if (auto migrated = Migrate(fresh); !migrated) return migrated;
  // Left in WAL mode, as the panel opens it; closing folds the log in.
  auto mode = QueryText(fresh, "PRAGMA journal_mode = WAL");
  if (!mode) return Fail(mode.error());
  if (*mode != "wal") return Fail("journal mode " + *mode);
  // Released first, so that Connection does not close the handle a second time.
  if (sqlite3_close(to->release()) != SQLITE_OK) return Fail("close: " + target.string());
  return {};
}

// The lock is held throughout, so transactions wait or are answered as busy while the files change
// places. `switch_files` must not use the store itself.
Status SideStore::Replace(const std::function<Status()>& switch_files) {
  platform::TimedMutexLock guard(lock_);
  if (db_) {
    // After folding, the main file is complete by itself when it is moved. If this or the close
    // fails, nothing has been switched and the old connection stays.
    if (auto folded = FoldLog(db_); !folded) return folded;
    if (sqlite3_close(db_) != SQLITE_OK) return Fail(SqlError(db_, "close"));
    db_ = nullptr;
  }
  Status switched = switch_files();
  // Reopened even when the switch failed, so the store goes on with whatever file is at the path.
  // If both fail, the switch's error is returned and the handle stays null; a later Replace can
  // try again.
  auto reopened = OpenChecked(file_);
  if (!reopened) {
    platform::Log(
        Labeled("⚠️  Не удалось открыть tunlark.db:", reopened.error()));
    return switched ? Fail(reopened.error()) : switched;
  }
  db_ = *reopened;
  return switched;
}

// Gives -1 when the store is not open or cannot be read, apart from 0, which is a database without
// any migration.
int SideStore::SchemaVersion() const {
  platform::TimedMutexLock guard(lock_);
  if (!db_) return -1;
  auto version = QueryInt(db_, "PRAGMA user_version");
  return version ? static_cast<int>(*version) : -1;
}

int SideStoreSchemaVersion() { return static_cast<int>(kMigrations.size()); }

}  // namespace tunlark::database
