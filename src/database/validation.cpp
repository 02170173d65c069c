#include "database/validation.h"

#include <fmt/format.h>

#include "database/probes.h"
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

}  // namespace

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
  if (!IsNetworkAvailable(db, address)) return Fail("подсеть уже используется");
  for (const auto& server : db.Servers) {
    if (server.ListenPort == port) return Fail(fmt::format("порт {} уже используется", port));
  }
  return {};
}

}  // namespace tunlark::database
