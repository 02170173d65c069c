/*
 * Walks the clients of the database and switches off the enabled ones whose limits are breached at
 * `now`. Disabled clients must be skipped, because the same toggle would switch them on again; the
 * skip also keeps a later pass from logging a client that is still off.
 */
#include "wireguard/enforce_limits.h"

#include "platform/log.h"
#include "wireguard/client.h"

namespace tunlark::wireguard {

int EnforceLimits(platform::Host& host, database::Database& db,
                  const std::map<std::string, database::ClientLimits>& limits,
                  const std::map<std::string, int64_t>& lifetime, int64_t now,
                  TrafficLedger* traffic) {
  int switched = 0;
  for (auto& client : db.Clients) {
    if (!client.Enabled) continue;
    auto found = limits.find(client.ID);
    if (found == limits.end()) continue;
    auto bytes = lifetime.find(client.ID);
    // A client missing from `lifetime` counts as having used 0 bytes, so its expiry is still
    // checked.
    auto breach = database::Breach(found->second, now, bytes == lifetime.end() ? 0 : bytes->second);
    if (breach == database::LimitBreach::kNone) continue;
    (void)ToggleClient(host, db, client, traffic);
    if (breach == database::LimitBreach::kExpired) {
      platform::Logf("⏰ Клиент {} отключён: истёк срок действия",
                     platform::EscapeControls(client.Name));
    } else {
      platform::Logf("📦 Клиент {} отключён: исчерпан лимит трафика",
                     platform::EscapeControls(client.Name));
    }
    ++switched;
  }
  return switched;
}

}  // namespace tunlark::wireguard
