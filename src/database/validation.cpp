/*
 * Holds the rules that ports, numbers, interface names, free text and new server networks must
 * pass, as functions without state of their own. The parsers build on each other: ParsePort
 * narrows ParseWholeNumber with IsValidPort. ValidateServerConfig chains the address helpers over
 * the stored servers and stops at the first broken rule. The helpers that turn address parts into
 * integers need a dotted address, so its format check has to run first.
 */
#include "database/validation.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log.h"
#include "platform/probes.h"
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
  return platform::IsDottedIPv4(address);
}

// This host (0), loopback (127), multicast and reserved (224 to 255): an
// interface address there breaks the host's routing. `address` is dotted.
bool IsUsableNetwork(std::string_view address) {
  // std::stoi throws on text that is not a number, so the caller must have passed the address
  // through IsSlash24 first.
  const int first = std::stoi(platform::Split(address, '.')[0]);
  return first != 0 && first != 127 && first < 224;
}

// The last dotted number of a dotted `address` with its mask.
int HostNumber(std::string_view address) {
  auto parts = platform::Split(address.substr(0, address.find('/')), '.');
  return std::stoi(parts.back());
}

}  // namespace

bool IsValidPort(int64_t port) { return port >= 1 && port <= 65535; }

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  // Only one leading "-" is set aside; a second one stays in `digits` and fails the digit test. A
  // lone "-" leaves `digits` empty and is refused too.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Tested on the digits without the sign, so "-05" is refused like "05".
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  if (digits == "0" && text.size() > 1) return std::nullopt;  // "-0"
  return platform::ParseInt64(text);
}

std::optional<int64_t> ParsePort(std::string_view text) {
  auto port = ParseWholeNumber(text);
  if (!port || !IsValidPort(*port)) return std::nullopt;
  return port;
}

bool IsValidInterfaceName(std::string_view name) {
  constexpr std::string_view kPrefix = "wg";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view number = name.substr(kPrefix.size());
  // Linux names are at most 15 bytes.
  if (number.empty() || number.size() > 13) return false;
  // Together with the next line this gives each number a single spelling: "wg0" and "wg10" pass,
  // "wg00" and "wg07" do not.
  if (number.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return number == "0" || number.front() != '0';
}

bool HasControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // below 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Status CheckNoControlCharacters(std::string_view label, std::string_view text) {
  if (!HasControlCharacters(text)) return {};
  return Fail(fmt::format("{} must not contain control characters", label));
}

bool IsNetworkAvailable(const Database& db, std::string_view address) {
  auto key = NetworkKey(address);
  if (!key) return false;
  for (const auto& server : db.Servers) {
    if (NetworkKey(server.Address) == key) return false;
  }
  return true;
}

Status ValidateServerConfig(const Database& db, std::string_view address, int64_t port) {
  // This must stay the first check: the two helpers below convert parts of the address with
  // std::stoi and rely on the dotted form.
  if (!IsSlash24(address)) return Fail("подсеть должна быть /24");
  if (!IsUsableNetwork(address)) return Fail("недопустимая подсеть");
  // Neither is a host's address: the network's own would not be routed to the
  // interface, the broadcast address reaches every client at once.
  if (HostNumber(address) == 0) return Fail("адрес сервера не может быть адресом сети");
  if (HostNumber(address) == 255) {
    return Fail("адрес сервера не может быть широковещательным адресом");
  }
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
    // Names are escaped because stored text may hold control characters, and a line break would
    // split the log entry.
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
