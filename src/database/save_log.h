#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::database {

// Reports failed saves of db.json in the log without flooding it while the
// disk stays full: the first failure of a run at once, then at most one line
// a minute, each with the number of failed saves in a row. The first success
// after failures says so once. Thread-safe.
class SaveFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  // `clock` must outlive the log.
  explicit SaveFailureLog(const platform::Clock& clock) : clock_(clock) {}

  // Notes the outcome of one save.
  void Note(const Status& saved);

  // Called, outside the lock, with the error of each failure that the log
  // reports (so no more often than the lines).
  void SetObserver(std::function<void(const std::string& error)> observer);

 private:
  // True when a failure line went out.
  bool NoteLocked(const Status& saved);

  std::mutex mutex_;
  const platform::Clock& clock_;
  int64_t failures_ = 0;                   // in a row; guarded by mutex_
  std::optional<Clock::time_point> line_;  // when the last failure line went out
  std::function<void(const std::string&)> observer_;
};

// The process's one log of failed saves, shared by the API actions, the
// statistics passes and the start-up.
SaveFailureLog& SaveFailures();

// Writes db.json like SaveDatabase and notes the outcome in SaveFailures().
Status SaveDatabaseNoted(const platform::Paths& paths, const Database& database);

}  // namespace tunlark::database
