/*
 * Each save outcome goes through Note, which counts it under the mutex and calls the observer
 * after letting the mutex go, so an observer can itself note a save or set another observer
 * without deadlock. SaveDatabaseNoted returns the save's own Status unchanged.
 */
#include "database/save_log.h"

#include "database/store.h"
#include "platform/log.h"

namespace tunlark::database {

void SaveFailureLog::SetObserver(std::function<void(const std::string& error)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void SaveFailureLog::Note(const Status& saved) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mutex_);
    if (!NoteLocked(saved)) return;
    observer = observer_;
  }
  if (observer) observer(saved.error().message);
}

bool SaveFailureLog::NoteLocked(const Status& saved) {
  if (saved) {
    if (failures_ > 0) platform::Logf("✅ База сохранена после {} неудачных попыток", failures_);
    failures_ = 0;
    line_.reset();
    return false;
  }
  ++failures_;
  const Clock::time_point now = clock_.Steady();
  // With failures at 0, 20 and 61 seconds, the second is only counted and the third is logged with
  // a count of 3.
  if (line_ && now - *line_ < kInterval) return false;
  line_ = now;
  platform::Logf("❌ Ошибка сохранения базы: {} (неудачных попыток подряд: {})",
                 saved.error().message, failures_);
  return true;
}

SaveFailureLog& SaveFailures() {
  // Saves are noted where no host is at hand; the log's pace is the host's own.
  static SaveFailureLog log(platform::SystemClock());
  return log;
}

Status SaveDatabaseNoted(const platform::Paths& paths, const Database& database) {
  Status saved = SaveDatabase(paths, database);
  SaveFailures().Note(saved);
  return saved;
}

}  // namespace tunlark::database
