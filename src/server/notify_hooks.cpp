/*
 * Turns events elsewhere in the application into notifications for the one notifier kept in the
 * app. StartNotifier has to come first: until it has made the notifier, the functions that send
 * return without doing anything. A failed start is found by comparing the servers enabled before a
 * rebuild with those enabled after it.
 */
#include "server/notify_hooks.h"

#include "database/guard.h"
#include "database/notify.h"
#include "database/save_log.h"

namespace tunlark::server {

void StartNotifier(App& app) {
  if (!app.side) return;
  app.notifier =
      std::make_unique<Notifier>(app.host, *app.side, database::LoadNotifySettings(app.host.paths));
  // The observer keeps a reference to the app, so the app must outlive it.
  database::SaveFailures().SetObserver([&app](const std::string& error) {
    Notify(app, NotifyEvent{"save_failed", 0, "", "", {{"error", error}}});
  });
}

void Notify(App& app, NotifyEvent event) {
  if (!app.notifier) return;
  if (event.at == 0) event.at = platform::UnixSeconds(app.host.Clock().Wall());
  app.notifier->Emit(event);
}

void ObservePeersPass(App& app) {
  if (!app.notifier) return;
  const int64_t now = platform::UnixSeconds(app.host.Clock().Wall());
  database::DatabaseGuard db(app.database);
  app.notifier->ObservePeers(*db, now);
}

std::set<std::string> EnabledServers(App& app) {
  std::set<std::string> ids;
  database::DatabaseGuard db(app.database);
  for (const auto& server : db->Servers) {
    if (server.Enabled) ids.insert(server.ID);
  }
  return ids;
}

void ReportFailedStarts(App& app, const std::set<std::string>& enabled_before) {
  if (!app.notifier) return;
  std::vector<NotifyEvent> events;
  {
    database::DatabaseGuard db(app.database);
    for (const auto& server : db->Servers) {
      // A server that has since left the database is not reported.
      if (!server.Enabled && enabled_before.contains(server.ID)) {
        events.push_back(
            NotifyEvent{"server_failed", 0, server.Name, "", {{"interface", server.Interface}}});
      }
    }
  }
  // Sent only after the block above has released the database lock.
  for (auto& event : events) Notify(app, std::move(event));
}

}  // namespace tunlark::server
