#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "database/guard.h"
#include "database/limits.h"
#include "database/models.h"
#include "database/sidestore.h"
#include "platform/host.h"
#include "server/auth_access.h"
#include "server/list_cache.h"
#include "server/login_limit.h"
#include "server/metrics.h"
#include "server/sessions.h"
#include "wireguard/traffic.h"

namespace tunlark::server {

// The running panel's shared state.
struct App {
  platform::Host& host;
  database::Config config;            // CurrentConfig: read-only after start-up
  database::SharedDatabase database;  // reached only through a DatabaseGuard
  ClientListCache client_lists;       // used only through a DatabaseGuard
  Sessions sessions;
  Access access;               // the login's password and second factor
  LoginLimiter login_limiter;  // failed logins per client address
  // tunlark.db; null when it could not be opened, and then whatever relies
  // on it refuses access.
  std::unique_ptr<database::SideStore> side;
  // Lifetime traffic and its history, kept in `side`; null without it.
  std::unique_ptr<wireguard::TrafficLedger> traffic;
  // The client limits last read from or written to `side`.
  database::KnownLimits known_limits;
  PanelMetrics metrics;

  explicit App(platform::Host& h) : host(h), database(h.paths) {}

  // The login as it stands: a restore may replace it while the panel runs.
  std::pair<std::string, std::string> Login() const {
    std::lock_guard lock(login_lock_);
    return {config.Username, config.Password};
  }
  void SetLogin(std::string username, std::string password) {
    std::lock_guard lock(login_lock_);
    config.Username = std::move(username);
    config.Password = std::move(password);
  }

  // Writes db.json after a change. A failed save is logged (rate-limited)
  // and returned; the change stays in memory, and the next change or
  // statistics pass saves it.
  [[nodiscard]] Status Save(const database::DatabaseGuard& db) const { return db.Save(); }

 private:
  mutable std::mutex login_lock_;
};

}  // namespace tunlark::server
