#include "database/validation.h"

#include <fmt/format.h>

#include "database/probes.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tunlark::database {
namespace {

// The first two dotted parts ("10.0" of "10.0.0.1/24"), or nothing.
std::optional<std::string> NetworkKey(std::string_view address) {
  auto parts = platform::Split(address, '.');
  if (parts.size() < 2) return std::nullopt;
  return parts[0] + "." + parts[1];
}

bool IsSlash24(std::string_view address) {
  constexpr std::string_view kMask = "/24";
  if (!address.ends_with(kMask)) return false;
  address.remove_suffix(kMask.size());
  return IsDottedIPv4(address);
}

// This host (0), loopback (127), multicast and reserved (224 to 255): an
// interface address there breaks the host's routing. `address` is dotted.
bool IsUsableNetwork(std::string_view address) {
  const int first = std::stoi(platform::Split(address, '.')[0]);
  return first != 0 && first != 127 && first < 224;
}

}  // namespace

bool IsValidPort(int64_t port) { return port >= 1 && port <= 65535; }

bool IsNetworkAvailable(const Database& db, std::string_view address) {
  auto key = NetworkKey(address);
  if (!key) return false;
  for (const auto& server : db.Servers) {
    if (NetworkKey(server.Address) == key) return false;
  }
  return true;
}

Status ValidateServerConfig(const Database& db, std::string_view address, int64_t port) {
  if (!IsSlash24(address)) return Fail("подсеть должна быть /24");
  if (!IsUsableNetwork(address)) return Fail("недопустимая подсеть");
  if (!IsNetworkAvailable(db, address)) return Fail("подсеть уже используется");
  for (const auto& server : db.Servers) {
    if (server.ListenPort == port) return Fail(fmt::format("порт {} уже используется", port));
  }
  return {};
}

void ReportOutOfRangePorts(const Database& db) {
  using platform::EscapeControls;
  for (const auto& server : db.Servers) {
    if (IsValidPort(server.ListenPort)) continue;
    platform::Logf(
        "⚠️  Порт {} сервера {} ({}) вне диапазона 1-65535: сервер не запускается",
        server.ListenPort, EscapeControls(server.Name), EscapeControls(server.Interface));
  }
  for (const auto& client : db.Clients) {
    for (const auto& forward : client.PortForwards) {
      if (IsValidPort(forward.Port)) continue;
      platform::Logf(
          "⚠️  Порт {} проброса клиента {} вне диапазона 1-65535: проброс не применяется",
          forward.Port, EscapeControls(client.Name));
    }
  }
}

}  // namespace tunlark::database
