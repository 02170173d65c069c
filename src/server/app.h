#pragma once

#include <mutex>

#include "database/models.h"
#include "database/store.h"
#include "platform/host.h"
#include "server/list_cache.h"
#include "server/sessions.h"

namespace tunlark::server {

// The running panel's shared state.
struct App {
  platform::Host& host;
  database::Config config;      // CurrentConfig: read-only after start-up
  database::Database database;  // CurrentDatabase: guarded by db_lock
  std::mutex db_lock;           // dbLock: not re-entrant
  ClientListCache client_lists;  // guarded by db_lock
  Sessions sessions;

  explicit App(platform::Host& h) : host(h) {}

  // Writes db.json after a change and drops the cached list replies; the
  // caller holds db_lock. A failed save is not reported: the next change or
  // statistics pass saves again.
  void Save() {
    client_lists.Clear();
    (void)database::SaveDatabase(host.paths, database);
  }
};

}  // namespace tunlark::server
