#pragma once

#include <memory>
#include <string>
#include <utility>

#include "database/client_limits.h"
#include "database/guard.h"
#include "database/models.h"
#include "database/sidestore.h"
#include "platform/host.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "server/auth_access.h"
#include "server/list_cache.h"
#include "server/login_limit.h"
#include "server/metrics.h"
#include "server/notify.h"
#include "server/sessions.h"
#include "wireguard/traffic.h"

namespace tunlark::server {

// The running panel's shared state.
struct App {
  platform::Host& host;
  // config.json as read at start-up, and never written after it: its listen
  // address and port stay the panel's until a restart. The login, which a
  // restore replaces while the panel runs, is Username() and `access`.
  database::Config config;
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
  // The time client limits go by, read from the host's clock.
  database::LimitsClock limits_clock;
  PanelMetrics metrics;
  // Sends notifications through the channels of `side`; null without it.
  std::unique_ptr<Notifier> notifier;

  explicit App(platform::Host& h) : host(h), database(h.paths), metrics(h.Clock().Steady()) {}

  // The login's user name as it stands.
  std::string Username() const {
    platform::MutexLock lock(login_lock_);
    return username_;
  }
  void SetUsername(std::string username) {
    platform::MutexLock lock(login_lock_);
    username_ = std::move(username);
  }

  // Writes db.json after a change. A failed save is logged (rate-limited)
  // and returned; the change stays in memory, and the next change or
  // statistics pass saves it.
  [[nodiscard]] Status Save(const database::DatabaseGuard& db) const { return db.Save(); }

 private:
  mutable platform::Mutex login_lock_;
  std::string username_ TL_GUARDED_BY(login_lock_);
};

}  // namespace tunlark::server
