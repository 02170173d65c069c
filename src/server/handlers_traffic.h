#pragma once

#include "server/handlers.h"
#include "wireguard/stats.h"

namespace tunlark::server {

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

}  // namespace tunlark::server
