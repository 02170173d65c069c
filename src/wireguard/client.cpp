/*
 * Carries changes to clients through the records, the live WireGuard peers, the port forward rules
 * and the server's file. UpdateServerConfig is given the records, so it runs after they have
 * changed. Live peers are touched only while the server is enabled, and a failed peer command does
 * not undo the change of the record. Where a traffic ledger is passed, the counters are read
 * before the peer is touched and queued at the end. ClientConfigText stands apart and only builds
 * text from a server and a client.
 */
#include "wireguard/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/addresses.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "platform/text.h"
#include "platform/time.h"
#include "wireguard/client_routes.h"
#include "wireguard/keys.h"
#include "wireguard/portforward.h"
#include "wireguard/server.h"
#include "wireguard/stats.h"
#include "wireguard/wg_tools.h"

namespace tunlark::wireguard {
namespace {

using database::FindServer;
using platform::Capture;
using platform::Log;
using platform::Logf;

}  // namespace

// The routes are added only once the peer is accepted, so a failure here leaves none behind. Since
// `wg set` updates a peer that exists already, repeating the call for the same key is allowed.
Status addPeerToWireGuard(platform::Host& host, const Server& server, const Client& client) {
  auto run = WgSetPeer(host, server.Interface, client.PublicKey, PeerAllowedIPs(client));
  if (!run.ok()) {
    Logf("Ошибка добавления peer: {}, {}", run.output, run.error->message);
    return Fail(*run.error);
  }
  AddNetworkRoutes(host, server, client.Settings.Networks);
  return {};
}

Status removePeerFromWireGuard(platform::Host& host, const Server& server, const Client& client) {
  auto run = WgRemovePeer(host, server.Interface, client.PublicKey, Capture::kCombined);
  // The routes would lead into an interface that no longer has the peer.
  RemoveNetworkRoutes(host, server, client.Settings.Networks);
  // Looked at only after the routes are gone, so a failed peer removal does not keep them.
  if (!run.ok()) {
    Logf("Ошибка удаления peer: {}, {}", run.output, run.error->message);
    return Fail(*run.error);
  }
  return {};
}

Result<Client> CreateClient(platform::Host& host, Database& db, const std::string& server_id,
                            const std::string& name, const std::string& comment) {
  Server* server = FindServer(db, server_id);
  if (server == nullptr) return Fail("server not found");

  auto keys = wireguard::GenerateKeys(host);
  if (!keys) return Fail(keys.error());

  // The ID and the creation time are the one instant the client was made.
  const platform::Time now = platform::LocalTime(host.Clock().Wall());
  Client client;
  client.ID = std::to_string(now.UnixNanos());
  // The allocation is the last step that can fail, so a failure leaves the
  // counter and the client list as they were.
  auto address = database::GetNextClientIP(*server);
  if (!address) return Fail(address.error());
  client.ServerID = server->ID;
  client.Name = name;
  client.PrivateKey = keys->PrivateKey;
  client.PublicKey = keys->PublicKey;
  client.Address = *address;
  client.Enabled = true;
  client.Comment = comment;
  client.CreatedAt = now;
  AppendClient(host, db, *server, client);
  return client;
}

void AppendClient(platform::Host& host, Database& db, const Server& server, const Client& client) {
  // client.Enabled is not consulted here: the peer goes live for whatever record is passed in.
  // CreateClient passes an enabled one. A peer that cannot be added is logged, and the record is
  // entered all the same.
  if (server.Enabled) {
    Logf("➕ Добавляю peer {} в WireGuard...", platform::EscapeControls(client.Name));
    if (auto added = addPeerToWireGuard(host, server, client); !added) {
      Logf("⚠️  Ошибка добавления peer: {}", added.error().message);
    } else {
      Log("✅ Peer добавлен");
    }
  }

  // Comes before the rewrite, which works from `db`. The vector may reallocate, so references and
  // pointers to entries of db.Clients taken earlier must not be used afterwards.
  db.Clients.push_back(client);
  // A failed rewrite is made good by the next change of this server's clients.
  (void)UpdateServerConfig(host, server, db);
}

Status ReplaceClientKeys(platform::Host& host, Database& db, Client& client,
                         TrafficLedger* traffic) {
  auto keys = wireguard::GenerateKeys(host);
  if (!keys) return Fail(keys.error());
  Server* server = FindServer(db, client.ServerID);
  const bool live = server != nullptr && server->Enabled && client.Enabled;
  // The new key's peer counts from zero.
  std::vector<CounterReading> restart;
  if (traffic != nullptr && server != nullptr) {
    // Compares addresses, not IDs, so `client` must be the entry inside db.Clients; a copy would
    // match nothing and no counters would be picked.
    restart = CountersBeforeRestart(host, db, *server, live,
                                    [&](const Client& c) { return &c == &client; });
  }
  // Has to run while `client` still holds the old key, because a peer is removed by its public
  // key. After the assignment below, the old peer could no longer be named.
  if (live) (void)removePeerFromWireGuard(host, *server, client);
  client.PrivateKey = keys->PrivateKey;
  client.PublicKey = keys->PublicKey;
  if (live) (void)addPeerToWireGuard(host, *server, client);
  if (server != nullptr) (void)UpdateServerConfig(host, *server, db);
  if (traffic != nullptr) traffic->Enqueue(std::move(restart));
  return {};
}

Status DeleteClient(platform::Host& host, Database& db, const std::string& client_id) {
  auto it = std::find_if(db.Clients.begin(), db.Clients.end(),
                         [&](const Client& c) { return c.ID == client_id; });
  // An unknown ID counts as success, so deleting the same client twice does no harm.
  if (it == db.Clients.end()) return {};
  Client client = *it;

  Server* server = FindServer(db, client.ServerID);
  if (server != nullptr && server->Enabled) (void)removePeerFromWireGuard(host, *server, client);
  // A stale DNAT rule would shadow a later forward of the same port.
  RemoveAllPortForwardRules(host, client);

  db.Clients.erase(it);
  // Follows the erase, so that the records handed over no longer hold the client.
  if (server != nullptr) (void)UpdateServerConfig(host, *server, db);
  return {};
}

Status ToggleClient(platform::Host& host, Database& db, Client& client, TrafficLedger* traffic) {
  Server* server = FindServer(db, client.ServerID);
  std::vector<CounterReading> restart;
  if (traffic != nullptr && server != nullptr) {
    // Read before the flip, so client.Enabled is still the old state: for a client being switched
    // on it is false, and the reading is told that no live peer exists.
    restart = CountersBeforeRestart(host, db, *server, server->Enabled && client.Enabled,
                                    [&](const Client& c) { return &c == &client; });
  }
  client.Enabled = !client.Enabled;

  if (server != nullptr && server->Enabled) {
    if (client.Enabled) {
      (void)addPeerToWireGuard(host, *server, client);
    } else {
      (void)removePeerFromWireGuard(host, *server, client);
    }
  }
  // Forward rules exist exactly while their client is enabled.
  if (client.Enabled) {
    // Runs whatever the server's state, unlike the peer step above.
    ApplyAllPortForwards(host, client);
  } else {
    RemoveAllPortForwardRules(host, client);
  }

  if (server != nullptr) (void)UpdateServerConfig(host, *server, db);
  if (traffic != nullptr) traffic->Enqueue(std::move(restart));
  return {};
}

void FollowClientRecord(platform::Host& host, Database& db, const Client& touched) {
  const Client* wanted = database::FindClient(db, touched.ID);
  Server* server = FindServer(db, touched.ServerID);
  if (server != nullptr && server->Enabled) {
    if (wanted != nullptr && wanted->Enabled) {
      (void)addPeerToWireGuard(host, *server, *wanted);
    } else if (touched.Enabled) {
      (void)removePeerFromWireGuard(host, *server, touched);
    }
  }
  // Uses the record as the action left it, since its forwards may differ from those in `db`, or
  // the client may be gone from there. Removing first also keeps forwards common to both from
  // being entered twice.
  RemoveAllPortForwardRules(host, touched);
  if (wanted != nullptr) ApplyAllPortForwards(host, *wanted);
  if (server != nullptr) (void)UpdateServerConfig(host, *server, db);
}

Result<std::string> ClientConfigText(const Server& server, const Client& client,
                                     std::string_view endpoint) {
  const auto& settings = client.Settings;
  // An empty DNS of the client's own means no DNS line; the server's is
  // written even when empty.
  const std::string& dns = settings.DNS ? *settings.DNS : server.DNS;
  const std::string allowed =
      settings.Routes.empty() ? "0.0.0.0/0" : platform::Join(settings.Routes, ", ");
  // Checked before any text is put together, and the first value that fails ends the call with its
  // error. A string newly added to the text below belongs in this list too.
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string_view>{"PrivateKey", client.PrivateKey},
        {"Address", client.Address},
        {"DNS", dns},
        {"PublicKey", server.PublicKey},
        {"Endpoint", endpoint},
        {"AllowedIPs", allowed}}) {
    if (auto safe = CheckConfigValue(key, value); !safe) return Fail(safe.error());
  }
  std::string text = fmt::format("[Interface]\nPrivateKey = {}\nAddress = {}/32\n",
                                 client.PrivateKey, client.Address);
  if (!settings.DNS || !settings.DNS->empty()) text += fmt::format("DNS = {}\n", dns);
  if (settings.MTU) text += fmt::format("MTU = {}\n", *settings.MTU);
  text += fmt::format("\n[Peer]\nPublicKey = {}\nEndpoint = {}:{}\nAllowedIPs = {}\n",
                      server.PublicKey, endpoint, server.ListenPort, allowed);
  // Defaults to 10 seconds when unset. A stored 0 is kept and written as 0, which turns keepalives
  // off in WireGuard.
  text += fmt::format("PersistentKeepalive = {}\n", settings.Keepalive.value_or(10));
  return text;
}

Result<std::string> GenerateClientConfig(platform::Host& host, const Server& server,
                                         const Client& client) {
  return ClientConfigText(server, client, platform::GetServerEndpoint(host));
}

}  // namespace tunlark::wireguard
