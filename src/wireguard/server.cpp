#include "wireguard/server.h"

#include <fmt/format.h>

#include <set>

#include "database/validation.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "platform/text.h"
#include "platform/time.h"
#include "wireguard/client_routes.h"
#include "wireguard/keys.h"
#include "wireguard/portforward.h"
#include "wireguard/wg_tools.h"

namespace tunlark::wireguard {
namespace {

using platform::Capture;
using platform::EscapeControls;
using platform::Log;
using platform::Logf;

// The key is in the file: only root may read it.
constexpr mode_t kConfigMode = 0600;

Error BadInterfaceName(const Server& server) {
  return Error(fmt::format("invalid interface name \"{}\"", EscapeControls(server.Interface)));
}

// "wg" with the lowest number no server uses. Names taken by the count of
// servers would collide once a server other than the last was deleted, and
// the new file would replace that server's.
std::string FreeInterfaceName(const Database& db) {
  std::set<std::string> used;
  for (const auto& server : db.Servers) used.insert(server.Interface);
  for (size_t n = 0;; ++n) {
    std::string name = fmt::format("wg{}", n);
    if (!used.contains(name)) return name;
  }
}

Result<std::string> InterfaceSection(const Server& server) {
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string_view>{"PrivateKey", server.PrivateKey},
        {"Address", server.Address},
        {"PostUp", server.PostUp},
        {"PostDown", server.PostDown}}) {
    if (auto safe = CheckConfigValue(key, value); !safe) return Fail(safe.error());
  }
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = {}\nListenPort = {}\nPostUp = {}\nPostDown = {}\n",
      server.PrivateKey, server.Address, server.ListenPort, server.PostUp, server.PostDown);
}

// The path of the server's file, built only from a name the panel gives.
Result<std::filesystem::path> ConfigPath(const platform::Host& host, const Server& server) {
  if (!database::IsValidInterfaceName(server.Interface)) return Fail(BadInterfaceName(server));
  return host.paths.InterfaceConfig(server.Interface);
}

// The record of a new, enabled server on the interface `iface` whose
// traffic leaves through `nat`.
Server NewServerRecord(const std::string& iface, const std::string& nat,
                       const wireguard::KeyPair& keys, const std::string& name,
                       const std::string& address, int64_t port, const std::string& dns,
                       const platform::Time& now) {
  Server server;
  server.Interface = iface;
  server.ID = std::to_string(now.UnixNanos());
  server.CreatedAt = now;
  server.Name = name;
  server.PrivateKey = keys.PrivateKey;
  server.PublicKey = keys.PublicKey;
  server.Address = address;
  server.ListenPort = port;
  server.DNS = dns;
  server.Enabled = true;
  SetInterfaceRules(server, nat);
  server.NextClientIP = 2;
  return server;
}

// Writes the new server's file (no peers yet) and brings its interface up.
Status StartNewInterface(platform::Host& host, const Server& server) {
  auto path = ConfigPath(host, server);
  if (!path) return Fail(path.error());
  auto text = InterfaceSection(server);
  if (!text) return Fail(text.error());
  Logf("📝 Создаю конфиг {}...", server.Interface);
  if (auto written = platform::WriteFileAtomic(*path, *text, kConfigMode); !written) {
    return written;
  }
  Logf("🚀 Запускаю интерфейс {}...", server.Interface);
  auto up = WgQuickUp(host, server.Interface, Capture::kCombined);
  if (!up.ok()) {
    Logf("❌ Ошибка запуска: {}", up.output);
    return Fail(
        fmt::format("failed to start interface: {}, output: {}", up.error->message, up.output));
  }
  Logf("✅ Интерфейс {} запущен", server.Interface);
  return {};
}

}  // namespace

void SetInterfaceRules(Server& server, const std::string& nat) {
  // %i stays in the text: wg-quick puts the interface name in when it runs them.
  server.PostUp = fmt::format(
      "iptables -I FORWARD 1 -i %i -j ACCEPT; iptables -I FORWARD 1 -o %i -j ACCEPT; "
      "iptables -t nat -A POSTROUTING -o {} -j MASQUERADE",
      nat);
  server.PostDown = fmt::format(
      "iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT; "
      "iptables -t nat -D POSTROUTING -o {} -j MASQUERADE",
      nat);
}

Status CheckConfigValue(std::string_view key, std::string_view value) {
  if (database::HasControlCharacters(value)) {
    return Fail(fmt::format("{} holds a control character", key));
  }
  // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line for some readers
  // of these files too.
  for (std::string_view line_end : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    if (value.find(line_end) != std::string_view::npos) {
      return Fail(fmt::format("{} holds a line separator", key));
    }
  }
  return {};
}

Result<std::string> InterfaceConfigText(const Server& server, const Database& db) {
  auto text = InterfaceSection(server);
  if (!text) return text;
  for (const auto& client : db.Clients) {
    if (client.ServerID != server.ID || !client.Enabled) continue;
    // wg-quick routes the networks behind a client through the interface
    // when it loads them.
    const std::string allowed = platform::Join(PeerAllowedIPs(client), ", ");
    for (const auto& [key, value] :
         {std::pair<std::string_view, std::string_view>{"PublicKey", client.PublicKey},
          {"AllowedIPs", allowed}}) {
      if (auto safe = CheckConfigValue(key, value); !safe) return Fail(safe.error());
    }
    *text += fmt::format("\n[Peer]\nPublicKey = {}\nAllowedIPs = {}\n", client.PublicKey, allowed);
  }
  return text;
}

Result<Server> CreateServer(platform::Host& host, const Database& db, const std::string& name,
                            const std::string& address, int64_t port, const std::string& dns) {
  auto keys = wireguard::GenerateKeys(host);
  if (!keys) return Fail(keys.error());

  return CreateServerWithKeys(host, FreeInterfaceName(db), *keys, name, address, port, dns,
                              platform::LocalTime(host.Clock().Wall()));
}

Result<Server> CreateServerWithKeys(platform::Host& host, const std::string& iface,
                                    const wireguard::KeyPair& keys, const std::string& name,
                                    const std::string& address, int64_t port,
                                    const std::string& dns, const platform::Time& now) {
  const std::string nat = platform::GetDefaultInterface(host);
  Logf("📡 Определен сетевой интерфейс для NAT: {}", nat);
  Server server = NewServerRecord(iface, nat, keys, name, address, port, dns, now);

  Log("🔧 Включаю IP forwarding...");
  if (auto forwarding = platform::EnableIPForwarding(host); !forwarding) {
    Log(Labeled(
        "⚠️  Предупреждение: не удалось включить IP forwarding:",
        forwarding.error()));
  } else {
    Log("✅ IP forwarding включен");
  }
  if (auto started = StartNewInterface(host, server); !started) return Fail(started.error());
  return server;
}

Status UpdateServerConfig(platform::Host& host, const Server& server, const Database& db) {
  auto path = ConfigPath(host, server);
  if (!path) return Fail(path.error());
  auto text = InterfaceConfigText(server, db);
  if (!text) return Fail(text.error());
  return platform::WriteFileAtomic(*path, *text, kConfigMode);
}

Status ToggleServer(platform::Host& host, Server& server) {
  // wg-quick takes a name with a "/" for the path of a file to run.
  if (!database::IsValidInterfaceName(server.Interface)) return Fail(BadInterfaceName(server));
  if (server.Enabled) {
    auto down = WgQuickDown(host, server.Interface);
    if (!down.ok()) return Fail(*down.error);
    server.Enabled = false;
    return {};
  }
  // wg would take such a port modulo 65536, while every client's
  // configuration names the stored one.
  if (!database::IsValidPort(server.ListenPort)) {
    return Fail(fmt::format("порт {} вне диапазона 1-65535", server.ListenPort));
  }
  (void)platform::EnableIPForwarding(host);
  auto up = WgQuickUp(host, server.Interface, Capture::kNone);
  if (!up.ok()) return Fail(*up.error);
  server.Enabled = true;
  return {};
}

Status DeleteServer(platform::Host& host, const Server& server) {
  auto path = ConfigPath(host, server);
  if (!path) return Fail(path.error());
  if (server.Enabled) {
    (void)WgQuickDown(host, server.Interface);
  }
  return platform::RemoveFile(*path);
}

void RestoreDeletedServer(platform::Host& host, const Server& server, const Database& db) {
  (void)UpdateServerConfig(host, server, db);
  if (server.Enabled) {
    Server down = server;
    down.Enabled = false;
    (void)ToggleServer(host, down);
  }
  for (const auto& client : db.Clients) {
    if (client.ServerID == server.ID) ApplyAllPortForwards(host, client);
  }
}

}  // namespace tunlark::wireguard
