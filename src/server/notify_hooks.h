#pragma once

#include <set>
#include <string>
#include <vector>

#include "server/app.h"

namespace tunlark::server {

// Starts the notifier on tunlark.db and lets failed saves of db.json tell
// the channels. Without the store nothing is sent.
void StartNotifier(App& app);

// Queues `event` when a notifier runs; stamps its time when it has none.
void Notify(App& app, NotifyEvent event);

// After a statistics pass: who connected or went away. Holds the database
// lock only to read the clients' handshakes.
void ObservePeersPass(App& app);

// The servers that are switched on, before a rebuild of the host; after
// it, each of them that is off now failed to start.
std::set<std::string> EnabledServers(App& app);
void ReportFailedStarts(App& app, const std::set<std::string>& enabled_before);

}  // namespace tunlark::server
