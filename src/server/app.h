#pragma once

#include <mutex>

#include "database/models.h"
#include "database/save_log.h"
#include "platform/host.h"
#include "server/sessions.h"

namespace tunlark::server {

// The running panel's shared state.
struct App {
  platform::Host& host;
  database::Config config;      // CurrentConfig: read-only after start-up
  database::Database database;  // CurrentDatabase: guarded by db_lock
  std::mutex db_lock;           // dbLock: not re-entrant
  Sessions sessions;

  explicit App(platform::Host& h) : host(h) {}

  // Writes db.json after a change; the caller holds db_lock. A failed save
  // is logged (rate-limited) and returned; the change stays in memory, and
  // the next change or statistics pass saves it.
  [[nodiscard]] Status Save() const { return database::SaveDatabaseNoted(host.paths, database); }
};

}  // namespace tunlark::server
