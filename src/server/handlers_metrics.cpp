/*
 * Answers a metrics scrape in the Prometheus text format. TakeSamples copies what is needed from
 * the database under its lock, and traffic totals, notification counts and rendering follow after
 * the lock is released.
 */
#include "database/guard.h"
#include "server/handlers.h"
#include "server/metrics.h"
#include "wireguard/traffic.h"

namespace tunlark::server {
namespace {

// Fills both lists from one locked view, so servers and clients agree with each other. The peer
// count of a server includes only its enabled clients.
void TakeSamples(App& app, std::vector<ServerSample>& servers, std::vector<ClientSample>& clients) {
  database::DatabaseGuard db(app.database);
  for (const auto& server : db->Servers) {
    ServerSample sample{server.Name, server.Interface, server.Enabled, 0};
    for (const auto& client : db->Clients) {
      if (client.ServerID == server.ID && client.Enabled) ++sample.peers;
    }
    servers.push_back(std::move(sample));
  }
  for (const auto& client : db->Clients) {
    ClientSample sample;
    // A client whose server is not found is still listed, with empty server and interface names.
    if (const auto* server = database::FindServer(*db, client.ServerID)) {
      sample.server = server->Name;
      sample.interface = server->Interface;
    }
    sample.name = client.Name;
    sample.id = client.ID;
    sample.enabled = client.Enabled;
    // A client that never connected keeps the sample's default handshake value.
    if (!client.LastHandshake.IsZero()) sample.handshake = client.LastHandshake.seconds;
    clients.push_back(std::move(sample));
  }
}

}  // namespace

void HandleMetrics(App& app, const Request&, Response& res) {
  std::vector<ServerSample> servers;
  std::vector<ClientSample> clients;
  TakeSamples(app, servers, clients);
  if (app.traffic) {
    std::vector<std::string> ids;
    ids.reserve(clients.size());
    // The ids go in the order of `clients`, because the loop below matches summaries to clients by
    // index.
    for (const auto& c : clients) ids.push_back(c.id);
    auto summaries = app.traffic->Summaries(ids);
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i].has_totals = true;
      clients[i].received = summaries[i].total.rx;
      clients[i].sent = summaries[i].total.tx;
    }
  }
  auto figures = app.metrics.Read(app.host.Clock().Steady());
  if (app.notifier && app.notifier->Used()) {
    figures.notifications_used = true;
    // Both kinds start at zero, so each has a figure even before anything was sent through it.
    figures.notifications = {{"telegram", {0, 0}}, {"webhook", {0, 0}}};
    for (const auto& [kind, counts] : app.notifier->Figures()) {
      figures.notifications[kind] = {counts.sent, counts.failed};
    }
  }
  res.status = 200;
  res.set_content(
      RenderMetrics(servers, clients, figures, platform::UnixSeconds(app.host.Clock().Wall())),
      "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace tunlark::server
