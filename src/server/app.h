#pragma once

#include <mutex>

#include "database/models.h"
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
};

}  // namespace tunlark::server
