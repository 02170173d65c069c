#pragma once

#include <cstdint>
#include <string>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace tunlark::database {

class DatabaseGuard;

// db.json's text as the records stood under the lock, written once the lock
// is released.
struct PreparedSave {
  std::string text;
  uint64_t sequence = 0;
};

// The running panel's database with its lock. The records are reached only
// through a DatabaseGuard, which holds the lock while it lives; functions
// that need the lock held take the guard.
class SharedDatabase {
 public:
  explicit SharedDatabase(const platform::Paths& paths) : paths_(paths) {}
  SharedDatabase(const SharedDatabase&) = delete;
  SharedDatabase& operator=(const SharedDatabase&) = delete;

  // True while some thread holds the lock; stale as soon as it is answered.
  // Never ask it from a thread that may hold the lock itself.
  bool IsLocked() TL_EXCLUDES(mutex_);

  // Replaces db.json with a save prepared under the lock, unless one
  // prepared later was written first: saves reach the file in the order
  // they were prepared. A failure is noted in SaveFailures().
  [[nodiscard]] Status WritePrepared(const PreparedSave& save) TL_EXCLUDES(write_mutex_);

 private:
  friend class DatabaseGuard;

  const platform::Paths& paths_;
  platform::Mutex mutex_;
  Database database_ TL_GUARDED_BY(mutex_);
  uint64_t generation_ TL_GUARDED_BY(mutex_) = 0;
  uint64_t prepared_ TL_GUARDED_BY(mutex_) = 0;
  // Taken after mutex_ when both are held.
  platform::Mutex write_mutex_;
  uint64_t written_ TL_GUARDED_BY(write_mutex_) = 0;
};

// Holds the database lock from construction to destruction; the lock is not
// re-entrant, so a thread makes one guard at a time.
class TL_SCOPED_CAPABILITY DatabaseGuard {
 public:
  explicit DatabaseGuard(SharedDatabase& shared) TL_ACQUIRE(shared.mutex_);
  ~DatabaseGuard() TL_RELEASE();
  DatabaseGuard(const DatabaseGuard&) = delete;
  DatabaseGuard& operator=(const DatabaseGuard&) = delete;

  Database& operator*() const { return database_; }
  Database* operator->() const { return &database_; }

  // Replaces db.json with the records as they are now; a failure is also
  // noted in SaveFailures(), which logs it under its limit.
  [[nodiscard]] Status Save() const;

  // db.json's text of the records as they are now, for
  // SharedDatabase::WritePrepared once the lock is released. Counts as a
  // change like Save.
  PreparedSave PrepareSave() const;

  // Counts the changes of the records: every Save, and every MarkChanged
  // for a change that is not saved through the guard. What was derived from
  // the records (a kept reply) is stale once the count moves.
  uint64_t Generation() const { return generation_; }
  void MarkChanged() const { ++generation_; }

 private:
  SharedDatabase& shared_;
  Database& database_;
  uint64_t& generation_;
  uint64_t& prepared_;
};

}  // namespace tunlark::database
