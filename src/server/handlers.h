#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/guard.h"
#include "server/app.h"
#include "wireguard/stats.h"

namespace tunlark::server {

using Request = httplib::Request;
using Response = httplib::Response;

// Saves db.json after an action's change. On failure answers 500 "Failed to
// save database: REASON" and returns false; the change stays in memory, so
// the next successful save writes it.
[[nodiscard]] bool SaveOrReply(App& app, const database::DatabaseGuard& db, Response& res);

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

  [[nodiscard]] bool SaveOrReply(App& app, Response& res);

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

// GET /api/audit?object=ID&before=ID&limit=N: entries newest first.
void HandleAudit(App& app, const Request& req, Response& res);

// Notification channels.
void HandleNotifyChannels(App& app, const Request& req, Response& res);
void HandleCreateNotifyChannel(App& app, const Request& req, Response& res);
void HandleUpdateNotifyChannel(App& app, const Request& req, Response& res);
void HandleDeleteNotifyChannel(App& app, const Request& req, Response& res);
void HandleTestNotifyChannel(App& app, const Request& req, Response& res);

// Traffic history, its chart script and the metrics.
// GET /api/client/traffic?id=ID&range=24h|30d|1y: a client's lifetime totals
// and its history over the range.
void HandleClientTraffic(App& app, const Request& req, Response& res);
// GET /api/traffic/totals: every client's lifetime totals and last 24 hours.
void HandleTrafficTotals(App& app, const Request& req, Response& res);
// GET /assets/chart.min.js: Chart.js for the panel's traffic charts.
void HandleChartScript(App& app, const Request& req, Response& res);
// GET /metrics: the Prometheus text exposition.
void HandleMetrics(App& app, const Request& req, Response& res);

// Removes what tunlark.db holds of a deleted client, or of every client that
// `db` no longer has after their server went. Called with the database
// lock held; a failure is logged.
void ForgetDeletedClient(App& app, const std::string& client_id);
void ForgetClientsOfDeletedServer(App& app, const database::Database& db,
                                  const std::vector<std::string>& client_ids);

// Accounts the traffic that interfaces still running from before the start
// carried since the last pass, before the start-up restarts them and their
// counters begin again. Neither the database nor db.json changes.
void AccountRunningInterfaces(App& app);

// Tells the traffic accounting that every client's counters begin again
// from zero, before a reconciliation restarts the interfaces of `db`.
void CountersStartAgain(App& app, const database::Database& db);

// What the statistics loop runs around each pass for the traffic
// accounting and the pass figures.
wireguard::StatsPassHooks TrafficPassHooks(App& app);

// A page compiled into the executable ("templates/NAME"), as text/html, in
// the language the request asks for.
void ServeEmbeddedPage(const Request& req, Response& res, std::string_view key, int status = 200);

// "/lang?set=en|ru&next=PATH": keeps the choice in the "lang" cookie and
// goes back to PATH when it is a path of this panel, else to "/".
void HandleLanguage(App& app, const Request& req, Response& res);

// Enters a new session for the request's client, valid from `now`, and
// answers with its cookie and a 303 to "/".
void StartSession(App& app, const Request& req, Response& res, platform::Clock::WallTime now);

// After the right password with a second factor on: a ticket cookie for the
// code step and a 303 to "/login/code".
void StartSecondStep(App& app, const Request& req, Response& res, platform::Clock::WallTime now);

// "/login/code": the code step of a login. Reached only with a ticket; GET
// shows the step page, POST checks the field `code`.
void HandleLoginCode(App& app, const Request& req, Response& res);

// Hooks of the per-address limit on failed logins: wrong second-factor codes
// and wrong current passwords count like wrong passwords.
bool LoginAllowed(App& app, const Request& req, platform::Clock::SteadyTime now);
void LoginFailed(App& app, const Request& req, platform::Clock::SteadyTime now);
void LoginSucceeded(App& app, const Request& req);

// Account: what the panel shows about the login, the password change and the
// second factor. Session only.
void HandleAccount(App& app, const Request& req, Response& res);
void HandleChangePassword(App& app, const Request& req, Response& res);
void HandleTotpSetup(App& app, const Request& req, Response& res);
void HandleTotpQR(App& app, const Request& req, Response& res);
void HandleTotpEnable(App& app, const Request& req, Response& res);
void HandleTotpDisable(App& app, const Request& req, Response& res);

// API tokens. Session only.
void HandleTokens(App& app, const Request& req, Response& res);
void HandleCreateToken(App& app, const Request& req, Response& res);
void HandleRevokeToken(App& app, const Request& req, Response& res);

// One-time share links: made from the panel or the API, opened by anyone
// who holds one under "/share/TOKEN".
void HandleCreateShareLink(App& app, const Request& req, Response& res);
void HandleShare(App& app, const Request& req, Response& res);
// Ends every share link of a client (when it is switched off).
void VoidShareLinks(App& app, std::string_view client_id);

}  // namespace tunlark::server
