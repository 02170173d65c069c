#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/models.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace tunlark::database {

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view value);
  Statement& BindNull(int index);
  // The value, or NULL when there is none.
  Statement& Bind(int index, std::optional<int64_t> value);
  Statement& BindValue(int index, sqlite3_value* value);

  // One step: true while a row is there, false when done.
  [[nodiscard]] Result<bool> Step();
  // Runs to the end, ignoring rows.
  [[nodiscard]] Status Run();
  // Makes the statement ready to run again with new parameters.
  void Reset();

  // Steps through the rows, calling `each` on every one; `each` may return
  // a Status, whose failure ends the walk like a failed step.
  template <typename Each>
  [[nodiscard]] Status ForEach(Each&& each) {
    for (;;) {
      auto row = Step();
      if (!row) return Fail(row.error());
      if (!*row) return {};
      if constexpr (std::is_same_v<std::invoke_result_t<Each&, const Statement&>, Status>) {
        if (auto done = each(std::as_const(*this)); !done) return done;
      } else {
        each(std::as_const(*this));
      }
    }
  }

  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const;
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::optional<int64_t> OptionalInt(int column) const {
    return IsNull(column) ? std::nullopt : std::optional<int64_t>(Int(column));
  }
  std::optional<std::string> OptionalText(int column) const {
    return IsNull(column) ? std::nullopt : std::optional<std::string>(Text(column));
  }
  sqlite3_value* Value(int column) const { return sqlite3_column_value(stmt_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The connection as the code inside one transaction sees it.
class SideDb {
 public:
  explicit SideDb(sqlite3* db) : db_(db) {}
  [[nodiscard]] Status Exec(std::string_view sql);
  [[nodiscard]] Result<Statement> Prepare(std::string_view sql);
  // Prepares `sql`, which takes no parameters, and walks its rows.
  template <typename Each>
  [[nodiscard]] Status ForEachRow(std::string_view sql, Each&& each) {
    auto statement = Prepare(sql);
    if (!statement) return Fail(statement.error());
    return statement->ForEach(std::forward<Each>(each));
  }
  // The number of rows the last statement changed.
  int Changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
};

// The panel's second store, /opt/tunlark/tunlark.db: data that db.json does
// not hold, keyed by db.json's server and client ids. SQLite in WAL mode,
// mode 0600, its schema version in PRAGMA user_version and migrated forward
// when opened. Safe to use from several threads: one transaction at a time.
class SideStore {
 public:
  // Opens or creates the store. A file that cannot be opened, fails its
  // integrity check or has a schema newer than this program knows is moved
  // aside as "tunlark.db.damaged-YYYYMMDD-HHMMSS" (one log line) and a new
  // one is made. Fails only when even a new file cannot be made: whatever
  // depends on the store then refuses access.
  [[nodiscard]] static Result<std::unique_ptr<SideStore>> Open(const std::filesystem::path& file);

  SideStore(const SideStore&) = delete;
  SideStore& operator=(const SideStore&) = delete;
  ~SideStore();

  // Runs `work` in one transaction: committed when it succeeds, rolled back
  // when it fails. Waits at most kBusyWait for the store; a store that
  // another process keeps locked fails with ErrorCode::kBusy, at once while
  // it stays so or when kMaxWaiting threads already wait.
  [[nodiscard]] Status Transaction(const std::function<Status(SideDb&)>& work);

  static constexpr std::chrono::milliseconds kBusyWait{200};
  static constexpr int kMaxWaiting = 16;

  // Removes the rows of clients that `database` no longer has.
  [[nodiscard]] Status Prune(const Database& database);
  // Removes every row of one client; its traffic history costs a scan of
  // the history tables.
  [[nodiscard]] Status ForgetClient(std::string_view client_id);

  // Hands `sink` the bytes of a consistent image of the whole store, in
  // pieces, without a scratch file: the log is folded into the file first,
  // and a read transaction keeps every page of the image in place while it
  // is read. Writers go on meanwhile. With `history` false the image leaves
  // the traffic history out (it is made in memory, which is small then).
  [[nodiscard]] Status WriteImage(bool history,
                                  const std::function<Status(std::string_view)>& sink);

  // Makes `target` a new store with the panel's own schema and the rows of
  // the SQLite file `image`, read-only: its schema must be exactly the
  // panel's tables and indexes of its version (no triggers, views or other
  // tables), and every value must have its column's type (CheckImage says
  // whether it is so, without writing anything). `target` is then
  // brought to the current schema and closed, a single file ready to be
  // renamed into place. The error names the table, row and column.
  [[nodiscard]] static Status CheckImage(const std::filesystem::path& image);
  [[nodiscard]] static Status BuildFrom(const std::filesystem::path& image,
                                        const std::filesystem::path& target);

  // Closes the store (its log folded in, so that the file stands alone),
  // runs `switch_files`, which may rename another file to the store's
  // name, and opens whatever file has the name then. Nothing else uses the
  // store meanwhile. Fails without closing when the log cannot be folded in.
  [[nodiscard]] Status Replace(const std::function<Status()>& switch_files);

  int SchemaVersion() const;

 private:
  Status WriteImageWithoutHistory(const std::function<Status(std::string_view)>& sink);

  SideStore(sqlite3* db, std::filesystem::path file) : file_(std::move(file)), db_(db) {}

  Status RunTransaction(const std::function<Status(SideDb&)>& work,
                        std::chrono::steady_clock::time_point deadline) TL_REQUIRES(lock_);

  const std::filesystem::path file_;
  mutable platform::TimedMutex lock_;
  // Null only when a Replace could open no file at all.
  sqlite3* db_ TL_GUARDED_BY(lock_);
  // Whether the last attempt found the file locked by another process.
  bool held_elsewhere_ TL_GUARDED_BY(lock_) = false;
  std::atomic<int> waiting_{0};
};

// The schema version this program writes.
int SideStoreSchemaVersion();

}  // namespace tunlark::database
