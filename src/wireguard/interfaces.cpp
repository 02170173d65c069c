/*
 * Brings WireGuard interfaces up and down through wg-quick and takes peers off running ones. A
 * start has a fixed order: the configuration file is written first because wg-quick reads it, and
 * the packet filter rules follow once the interface is up. Only a failed write or a failed
 * wg-quick up makes a start fail; trouble with IP forwarding or the rules is logged and the start
 * still counts as done. clearAllPeers gathers the keys and leaves their removal to RemovePeers.
 */
#include "wireguard/interfaces.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "platform/text.h"
#include "wireguard/server.h"
#include "wireguard/wg_iptables.h"
#include "wireguard/wg_tools.h"

namespace tunlark::wireguard {

using platform::Capture;
using platform::Log;
using platform::Logf;

Status startInterface(platform::Host& host, const Server& server, const Database& db) {
  Log("    📝 Обновляю конфиг файл...");
  if (auto written = UpdateServerConfig(host, server, db); !written) {
    return Fail(fmt::format("ошибка создания конфига: {}", written.error().message));
  }

  Log("    🔧 Включаю IP forwarding...");
  if (auto forwarding = platform::EnableIPForwarding(host); !forwarding) {
    Logf("    ⚠️  Ошибка IP forwarding: {}", forwarding.error().message);
  }

  Logf("    🚀 Запускаю wg-quick up {}...", server.Interface);
  auto up = WgQuickUp(host, server.Interface, Capture::kCombined);
  if (!up.ok()) {
    Logf("    ❌ Вывод wg-quick: {}", up.output);
    return Fail(fmt::format("wg-quick up failed: {}, output: {}", up.error->message, up.output));
  }
  Log("    ✅ Интерфейс запущен успешно");

  if (auto rules = ApplyWireGuardIPTablesRules(host, server); !rules) {
    Logf("    ⚠️  Ошибка применения правил: {}", rules.error().message);
  }
  return {};
}

Status stopInterface(platform::Host& host, const std::string& name) {
  auto down = WgQuickDown(host, name);
  if (!down.ok()) return Fail(*down.error);
  return {};
}

Status removeInterface(platform::Host& host, const std::string& name) {
  (void)WgQuickDown(host, name);
  // The file goes last because wg-quick down reads it to learn what to undo.
  return platform::RemoveFile(host.paths.InterfaceConfig(name));
}

void RemovePeers(platform::Host& host, const std::string& name,
                 const std::vector<std::string>& keys, int also_counted) {
  // With also_counted 2 and three keys of which one fails, the closing line says 4; at 0 it is
  // left out.
  int removed = also_counted;
  for (const auto& key : keys) {
    auto run = WgRemovePeer(host, name, key, Capture::kNone);
    if (!run.ok()) {
      Logf("      ⚠️  Не удалось удалить peer {}...: {}", key.substr(0, 16),
           run.error->message);
      continue;
    }
    ++removed;
  }
  if (removed > 0) Logf("      🗑️  Удалено {} peers", removed);
}

Status clearAllPeers(platform::Host& host, const std::string& name) {
  auto peers = WgShowPeers(host, name);
  if (!peers.ok()) return Fail(*peers.error);

  std::vector<std::string> keys;
  // Trimming and the test for an empty key keep blank output from turning into a removal command.
  for (const auto& line : platform::Split(platform::Trim(peers.output), '\n')) {
    std::string key(platform::Trim(line));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  RemovePeers(host, name, keys, 0);
  return {};
}

}  // namespace tunlark::wireguard
