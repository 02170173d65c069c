/*
 * Keeps the host's IPv4 routes and a peer's allowed addresses in step with the networks behind a
 * client. A change is worked out as two list differences, old minus new and new minus old, so
 * routes of networks in both lists are left alone. Route commands are best effort and only log
 * their failures; CheckNetworksUnrouted is the one function here that returns an error.
 */
#include "wireguard/client_routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log.h"
#include "platform/text.h"
#include "wireguard/wg_tools.h"

namespace tunlark::wireguard {
namespace {

using platform::Capture;
using platform::Logf;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Items of `from` that `in` lacks, in the order of `from`. With {A, B} and {B, C} the result is
// {A}; swapping the arguments gives {C}.
std::vector<std::string> Missing(const std::vector<std::string>& from,
                                 const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& item : from) {
    if (!Contains(in, item)) out.push_back(item);
  }
  return out;
}

void RunRoute(platform::Host& host, const Server& server, const std::string& verb,
              const std::string& network) {
  auto run = host.Runner().Run({"ip", "-4", "route", verb, network, "dev", server.Interface},
                               Capture::kCombined);
  if (!run.ok()) {
    Logf("⚠️  Ошибка маршрута {} {} dev {}: {}, {}", verb, network,
         server.Interface, run.output, run.error->message);
  }
}

}  // namespace

std::vector<std::string> PeerAllowedIPs(const Client& client) {
  std::vector<std::string> allowed = {client.Address + "/32"};
  allowed.insert(allowed.end(), client.Settings.Networks.begin(), client.Settings.Networks.end());
  return allowed;
}

void AddNetworkRoutes(platform::Host& host, const Server& server,
                      const std::vector<std::string>& networks) {
  for (const auto& network : networks) RunRoute(host, server, "add", network);
}

void RemoveNetworkRoutes(platform::Host& host, const Server& server,
                         const std::vector<std::string>& networks) {
  for (const auto& network : networks) RunRoute(host, server, "del", network);
}

Status CheckNetworksUnrouted(platform::Host& host, const Server& server,
                             const std::vector<std::string>& networks) {
  for (const auto& network : networks) {
    auto run = host.Runner().Run({"ip", "-4", "route", "show", "exact", network}, Capture::kStdout);
    // Without an answer the route's own addition reports the conflict.
    if (!run.ok()) continue;
    for (const auto& line : platform::Split(platform::Trim(run.output), '\n')) {
      std::vector<std::string> words = platform::Fields(line);
      auto dev = std::find(words.begin(), words.end(), "dev");
      std::string device = dev != words.end() && dev + 1 != words.end() ? *(dev + 1) : "";
      // Empty output means that no such route exists, and a route already on the server's own
      // interface is no conflict.
      if (words.empty() || device == server.Interface) continue;
      return Fail(fmt::format("Invalid networks: {} is already routed on this host{}", network,
                              device.empty() ? "" : " (dev " + device + ")"));
    }
  }
  return {};
}

void ApplyNetworksChange(platform::Host& host, const Server& server, const Client& client,
                         const std::vector<std::string>& before) {
  const auto& after = client.Settings.Networks;
  if (before == after) return;
  // The full list is passed, not just the difference. WireGuard cannot send to a destination
  // outside its peers' allowed addresses, so the peer is set before new routes lead to the
  // interface. A failure here does not stop the route changes.
  auto run = WgSetPeer(host, server.Interface, client.PublicKey, PeerAllowedIPs(client));
  if (!run.ok()) {
    Logf("⚠️  Ошибка обновления peer: {}, {}", run.output, run.error->message);
  }
  RemoveNetworkRoutes(host, server, Missing(before, after));
  AddNetworkRoutes(host, server, Missing(after, before));
}

}  // namespace tunlark::wireguard
