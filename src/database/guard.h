#pragma once

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace tunlark::database {

class DatabaseGuard;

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

 private:
  friend class DatabaseGuard;

  const platform::Paths& paths_;
  platform::Mutex mutex_;
  Database database_ TL_GUARDED_BY(mutex_);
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

  // Replaces db.json with the records as they are now.
  [[nodiscard]] Status Save() const;

 private:
  SharedDatabase& shared_;
  Database& database_;
};

}  // namespace tunlark::database
