#include "database/guard.h"

#include "database/json.h"
#include "database/save_log.h"
#include "platform/files.h"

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
      generation_(shared.generation_),
      prepared_(shared.prepared_) {
  shared_.mutex_.lock();
}

DatabaseGuard::~DatabaseGuard() TL_NO_THREAD_SAFETY_ANALYSIS { shared_.mutex_.unlock(); }

Status DatabaseGuard::Save() const { return shared_.WritePrepared(PrepareSave()); }

PreparedSave DatabaseGuard::PrepareSave() const {
  // A failed save changed the records all the same.
  MarkChanged();
  return {EncodeRecord(database_, true), ++prepared_};
}

Status SharedDatabase::WritePrepared(const PreparedSave& save) {
  platform::MutexLock lock(write_mutex_);
  // A later save already holds these records and more.
  if (save.sequence <= written_) return {};
  Status saved = platform::WriteFileAtomic(paths_.DatabaseFile(), save.text, 0600);
  SaveFailures().Note(saved);
  if (saved) written_ = save.sequence;
  return saved;
}

}  // namespace tunlark::database
