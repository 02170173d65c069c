#pragma once

#include <httplib.h>

#include <functional>
#include <vector>

#include "database/guard.h"
#include "server/app.h"
#include "server/http_util.h"

namespace tunlark::server {

using Request = httplib::Request;
using Response = httplib::Response;

// Saves db.json after an action's change. On failure answers 500 "Failed to
// save database: REASON"; the change stays in memory, so the next successful
// save writes it.
Replied SaveOrReply(App& app, const database::DatabaseGuard& db, Response& res);

// The way back of one action on servers, clients or forwards: the records as
// they were when it was made, and the steps that take its changes to the host
// back. When the save fails, the records are put back, the steps run (last
// added first, with the old records in place) and the 500 is answered: memory
// and host are as before the action, so a retry makes no duplicate.
// References into the records are stale after a failed save.
class Undo {
 public:
  using Step = std::function<void(database::Database&)>;
  explicit Undo(const database::DatabaseGuard& db) : db_(db), before_(*db) {}

  void Then(Step step) { steps_.push_back(std::move(step)); }

  Replied SaveOrReply(App& app, Response& res);

 private:
  const database::DatabaseGuard& db_;
  database::Database before_;
  std::vector<Step> steps_;
};

// Pages, login and logout.
void HandleIndex(App& app, const Request& req, Response& res);
void HandleLogin(App& app, const Request& req, Response& res);
void HandleLogout(App& app, const Request& req, Response& res);

// Servers.
void HandleServers(App& app, const Request& req, Response& res);
void HandleCreateServer(App& app, const Request& req, Response& res);
void HandleUpdateServer(App& app, const Request& req, Response& res);
void HandleDeleteServer(App& app, const Request& req, Response& res);
void HandleToggleServer(App& app, const Request& req, Response& res);

// Clients and port forwards.
void HandleClients(App& app, const Request& req, Response& res);
void HandleCreateClient(App& app, const Request& req, Response& res);
void HandleDeleteClient(App& app, const Request& req, Response& res);
void HandleToggleClient(App& app, const Request& req, Response& res);
void HandleUpdateClient(App& app, const Request& req, Response& res);
void HandleAddPortForward(App& app, const Request& req, Response& res);
void HandleRemovePortForward(App& app, const Request& req, Response& res);
void HandleUpdatePortForward(App& app, const Request& req, Response& res);

// Downloads, QR codes and statistics. A client imported without its
// private key gets no configuration: 409 with this text.
inline constexpr const char* kNoPrivateKey =
    "Client has no private key: its configuration cannot be made until the key is replaced";
void HandleDownloadConfig(App& app, const Request& req, Response& res);
void HandleQRCode(App& app, const Request& req, Response& res);
void HandleStats(App& app, const Request& req, Response& res);

// Import of wg-quick configurations: the kept copies, a preview, the commit.
void HandleImportCopies(App& app, const Request& req, Response& res);
void HandleImportPreview(App& app, const Request& req, Response& res);
void HandleImportCommit(App& app, const Request& req, Response& res);
// A new key pair for a client, such as one imported without its key.
void HandleReplaceClientKey(App& app, const Request& req, Response& res);
// One client's own settings: routes, DNS, MTU, keep-alive, networks behind it.
void HandleClientSettings(App& app, const Request& req, Response& res);
void HandleUpdateClientSettings(App& app, const Request& req, Response& res);

// Isolation, access rules and speed limits.
void HandlePolicies(App& app, const Request& req, Response& res);
void HandleServerIsolation(App& app, const Request& req, Response& res);
void HandleClientPolicy(App& app, const Request& req, Response& res);
void HandleUpdateAccessRules(App& app, const Request& req, Response& res);
void HandleUpdateSpeedLimit(App& app, const Request& req, Response& res);

// Client limits, backup and restore.
void HandleLimits(App& app, const Request& req, Response& res);
void HandleUpdateLimits(App& app, const Request& req, Response& res);
// The largest backup that a restore takes, and so the largest the panel
// makes: one with every client's full traffic history fits thousands of
// clients.
inline constexpr size_t kMaxRestoreBytes = 512u << 20;
void HandleBackup(App& app, const Request& req, Response& res);
void HandleRestore(App& app, const Request& req, Response& res);

// Notification channels.
void HandleNotifyChannels(App& app, const Request& req, Response& res);
void HandleCreateNotifyChannel(App& app, const Request& req, Response& res);
void HandleUpdateNotifyChannel(App& app, const Request& req, Response& res);
void HandleDeleteNotifyChannel(App& app, const Request& req, Response& res);
void HandleTestNotifyChannel(App& app, const Request& req, Response& res);

}  // namespace tunlark::server
