/*
 * Shows and changes one client's settings: routes, DNS, MTU, keepalive and the networks behind it.
 * Both handlers work inside WithClient with the database guard at hand, and both answer with the
 * same JSON. An update applies the sent fields to a copy, checks the copy's networks against the
 * records and the host, saves it to the side store, and only then puts it into the client's
 * record. The host follows last: the networks, the server's configuration, then the access policy.
 * A refusal up to and including the save leaves the client's record as it was.
 */
#include <fmt/format.h>

#include <algorithm>

#include "database/client_settings.h"
#include "database/guard.h"
#include "platform/text.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/lookup.h"
#include "server/policy.h"
#include "wireguard/client_routes.h"
#include "wireguard/server.h"

namespace tunlark::server {
namespace {

using database::Client;
using database::ClientSettings;
using database::DatabaseGuard;
using database::Json;

// The DNS field's word for a configuration without a DNS line.
constexpr std::string_view kNoDns = "none";

Json SettingsJson(const database::Database& db, const Client& client) {
  const ClientSettings& settings = client.Settings;
  Json value = Json::object();
  value["client_id"] = client.ID;
  value["routes"] = settings.Routes;
  // One string carries three states: unset gives "", set but empty gives "none", and otherwise the
  // list itself is shown. ApplyFields reads the same words back, so the value shown can be posted
  // again without changing its meaning.
  value["dns"] = !settings.DNS ? "" : settings.DNS->empty() ? kNoDns : *settings.DNS;
  value["mtu"] = settings.MTU ? Json(*settings.MTU) : Json(nullptr);
  value["keepalive"] = settings.Keepalive ? Json(*settings.Keepalive) : Json(nullptr);
  value["networks"] = settings.Networks;
  const database::Server* server = nullptr;
  for (const auto& candidate : db.Servers) {
    if (candidate.ID == client.ServerID) {
      server = &candidate;
      break;
    }
  }
  // The network is shown as "" when the client's server is not among the records or ServerNetwork
  // finds none for it.
  auto network = server ? database::ServerNetwork(*server) : std::nullopt;
  value["vpn_network"] = network ? database::FormatNetwork(*network) : "";
  return value;
}

// A whole number in [low, high], or empty for none.
Status ApplyNumber(const Request& req, const std::string& field, int64_t low, int64_t high,
                   std::optional<int64_t>& target) {
  // A field that was not sent keeps the present value, while one sent empty clears it. The bounds
  // are inclusive: for mtu, 1280 and 1500 pass and 1279 is refused. A refusal leaves the target
  // untouched.
  auto text = FormField(req, field);
  if (!text) return {};
  if (text->empty()) {
    target.reset();
    return {};
  }
  auto number = platform::ParseInt64(*text);
  if (!number || *number < low || *number > high) {
    return Invalid(fmt::format("Invalid {}: a whole number from {} to {}, or empty for none", field,
                               low, high));
  }
  target = number;
  return {};
}

Status ApplyList(const Request& req, const std::string& field, std::vector<std::string>& target) {
  auto text = FormField(req, field);
  if (!text) return {};
  // The parsed list replaces the old one whole, it is not merged into it, and only once the parse
  // has succeeded.
  auto list = database::ParseNetworkList(field, *text);
  if (!list) return Invalid(list.error().message);
  target = std::move(*list);
  return {};
}

// Applies the fields that were sent; the refusal names the first bad field.
Status ApplyFields(const Request& req, ClientSettings& settings) {
  if (auto applied = ApplyList(req, "routes", settings.Routes); !applied) return applied;
  if (auto text = FormField(req, "dns")) {
    std::string dns(platform::Trim(*text));
    if (dns.empty()) {
      settings.DNS.reset();
    } else if (dns == kNoDns) {
      // Set but empty, which is not the same as the reset above: this one stands for a
      // configuration without a DNS line. SettingsJson tells the two apart.
      settings.DNS = "";
    } else if (auto valid = database::CheckDnsList(dns); !valid) {
      return Invalid(valid.error().message);
    } else {
      settings.DNS = dns;
    }
  }
  if (auto applied = ApplyNumber(req, "mtu", 1280, 1500, settings.MTU); !applied) return applied;
  if (auto applied = ApplyNumber(req, "keepalive", 1, 65535, settings.Keepalive); !applied) {
    return applied;
  }
  return ApplyList(req, "networks", settings.Networks);
}

}  // namespace

void HandleClientSettings(App& app, const Request& req, Response& res) {
  WithClient(app, res, QueryValue(req, "id"), [&](const DatabaseGuard& db, Client& client) {
    JsonReply(res, SettingsJson(*db, client));
  });
}

void HandleUpdateClientSettings(App& app, const Request& req, Response& res) {
  if (RequirePost(req, res) == Replied::kYes) return;
  WithClient(app, res, FormValue(req, "id"), [&](const DatabaseGuard& db, Client& client) {
    if (!app.side) {
      return ErrorReply(res, 503, "Client settings are unavailable: tunlark.db is not open");
    }
    // ApplyFields can stop halfway, with the routes already replaced when the mtu is refused, so
    // it must not work on the live record.
    ClientSettings settings = client.Settings;
    if (auto applied = ApplyFields(req, settings); !applied)
      return ErrorReply(res, applied.error());
    if (auto free = database::CheckNetworksBehind(*db, client, settings); !free) {
      return ErrorReply(res, 400, free.error().message);
    }
    // Only networks this client did not have before go to the route check. Going from [A, B] to
    // [B, C] leaves just [C]. The entries are compared as text.
    std::vector<std::string> added;
    for (const auto& network : settings.Networks) {
      if (std::find(client.Settings.Networks.begin(), client.Settings.Networks.end(), network) ==
          client.Settings.Networks.end()) {
        added.push_back(network);
      }
    }
    if (database::Server* server = database::FindServer(*db, client.ServerID); server != nullptr) {
      if (auto unrouted = wireguard::CheckNetworksUnrouted(app.host, *server, added); !unrouted) {
        return ErrorReply(res, 400, unrouted.error().message);
      }
    }
    if (auto saved = database::SaveClientSettings(*app.side, client.ID, settings); !saved) {
      return ErrorReply(res, 500, "Failed to save client settings: " + saved.error().message);
    }
    // The old settings are kept past the assignment, for ApplyNetworksChange takes the networks
    // being replaced and the comparisons below need both sides.
    const ClientSettings before = client.Settings;
    client.Settings = std::move(settings);
    database::Server* server = database::FindServer(*db, client.ServerID);
    // The lists are compared in order, so the same networks in another order count as a change
    // too.
    if (server != nullptr && before.Networks != client.Settings.Networks) {
      // The host's networks are changed only while both server and client are on. The server's
      // configuration is rewritten in either case.
      if (server->Enabled && client.Enabled) {
        wireguard::ApplyNetworksChange(app.host, *server, client, before.Networks);
      }
      // A failed rewrite is made good by the next change of this server's clients.
      (void)wireguard::UpdateServerConfig(app.host, *server, *db);
    }
    // Access rules and speed limits hold for the networks behind the client
    // as for its address, and let its own DNS through.
    if (server != nullptr &&
        (before.Networks != client.Settings.Networks || before.DNS != client.Settings.DNS)) {
      const auto policies = CurrentPolicies(app);
      EnforceServerPolicy(app, *server, *db, policies, FootprintOf(*server, *db, policies));
    }
    JsonReply(res, SettingsJson(*db, client));
  });
}

}  // namespace tunlark::server
