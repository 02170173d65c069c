#include "database/guard.h"

#include "database/save_log.h"

namespace tunlark::database {

bool SharedDatabase::IsLocked() {
  if (!mutex_.try_lock()) return true;
  mutex_.unlock();
  return false;
}

// The analysis cannot see that the guard's references are used only while
// the guard holds the lock; the guard's lifetime is that proof.
DatabaseGuard::DatabaseGuard(SharedDatabase& shared) TL_NO_THREAD_SAFETY_ANALYSIS
    : shared_(shared),
      database_(shared.database_),
      generation_(shared.generation_) {
  shared_.mutex_.lock();
}

DatabaseGuard::~DatabaseGuard() TL_NO_THREAD_SAFETY_ANALYSIS { shared_.mutex_.unlock(); }

Status DatabaseGuard::Save() const {
  // A failed save changed the records all the same.
  MarkChanged();
  return SaveDatabaseNoted(shared_.paths_, database_);
}

}  // namespace tunlark::database
