#include "wireguard/sync.h"

#include <algorithm>
#include <set>
#include <vector>

#include "database/validation.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "wireguard/client.h"
#include "wireguard/interfaces.h"
#include "wireguard/portforward.h"

namespace tunlark::wireguard {
namespace {

using platform::EscapeControls;
using platform::Log;
using platform::Logf;

// The words of a listing, or none when the tool failed or printed nothing.
std::vector<std::string> ListWords(platform::Host& host, const std::vector<std::string>& argv) {
  auto run = host.Runner().Run(argv, platform::Capture::kStdout);
  if (!run.ok()) return {};
  return platform::Fields(platform::Trim(run.output));
}

std::vector<std::string> RunningInterfaces(platform::Host& host) {
  return ListWords(host, {"wg", "show", "interfaces"});
}

// The names of the configuration files in the host's WireGuard folder; the
// folder goes to the shell as an argument, never as part of the script.
std::vector<std::string> ConfigFileNames(platform::Host& host) {
  return ListWords(host, {"sh", "-c", "ls \"$1\" 2>/dev/null | sed -n 's/\\.conf$//p'", "sh",
                          host.paths.wireguard_dir.string()});
}

// The interface names of all servers, enabled or not.
using ServerLookup = std::set<std::string>;

ServerLookup ServersByInterface(const Database& db) {
  ServerLookup lookup;
  for (const auto& server : db.Servers) lookup.insert(server.Interface);
  return lookup;
}

void RemoveStrayInterfaces(platform::Host& host, const std::vector<std::string>& running,
                           const ServerLookup& lookup) {
  for (const auto& name : running) {
    if (lookup.contains(name)) continue;
    Logf("  ❌ Интерфейс {} не найден в БД - удаление...", name);
    if (auto removed = removeInterface(host, name); !removed) {
      Logf("    ⚠️  Ошибка удаления интерфейса: {}",
           removed.error().message);
    } else {
      Logf("    ✅ Интерфейс {} удален", name);
    }
  }
}

void RemoveStrayConfigFiles(platform::Host& host, const ServerLookup& lookup) {
  for (const auto& name : ConfigFileNames(host)) {
    if (lookup.contains(name)) continue;
    const auto path = host.paths.InterfaceConfig(name);
    Logf("  🗑️  Удаление конфига {} (не в БД)...", path.string());
    if (auto removed = platform::RemoveFile(path); !removed) {
      Logf("    ⚠️  Ошибка удаления конфига: {}", removed.error().message);
    } else {
      Log("    ✅ Конфиг удален");
    }
  }
}

// Adds the live peers of the server's enabled clients, each followed by its
// port forwards; returns how many peers were added.
int LoadPeers(platform::Host& host, const Server& server, const Database& db) {
  int loaded = 0;
  for (const auto& client : db.Clients) {
    if (client.ServerID != server.ID || !client.Enabled) continue;
    if (auto added = addPeerToWireGuard(host, server, client); !added) {
      Logf("    ⚠️  Ошибка добавления {}: {}", EscapeControls(client.Name),
           added.error().message);
      continue;
    }
    if (!client.PortForwards.empty()) {
      Logf("    🔀 Применяю {} пробросов портов для {}...", client.PortForwards.size(),
           EscapeControls(client.Name));
      ApplyAllPortForwards(host, client);
    }
    ++loaded;
  }
  return loaded;
}

void SyncEnabledServer(platform::Host& host, Server& server, const Database& db, bool running) {
  if (running) {
    // The filter reset at start-up dropped the interface's PostUp rules;
    // only a fresh start puts them back.
    Log("    🔄 Интерфейс уже запущен, перезапускаю для применения правил...");
    if (auto stopped = stopInterface(host, server.Interface); !stopped) {
      Logf("    ⚠️  Ошибка остановки: {}", stopped.error().message);
    }
  }
  Logf("    🚀 Запуск интерфейса {}...", server.Interface);
  if (auto started = startInterface(host, server, db); !started) {
    Logf("    ❌ Ошибка запуска: {}", started.error().message);
    server.Enabled = false;
    return;
  }
  Log("    🧹 Очистка всех peers...");
  if (auto cleared = clearAllPeers(host, server.Interface); !cleared) {
    Logf("    ⚠️  Ошибка очистки: {}", cleared.error().message);
  }
  Log("    📤 Загрузка peers из БД...");
  Logf("    ✅ Загружено {} peers", LoadPeers(host, server, db));
}

void SyncDisabledServer(platform::Host& host, const Server& server, bool running) {
  // A disabled server that is down keeps its configuration file as it is.
  if (!running) return;
  Logf("    🛑 Остановка интерфейса {}...", server.Interface);
  if (auto stopped = stopInterface(host, server.Interface); !stopped) {
    Logf("    ⚠️  Ошибка остановки: {}", stopped.error().message);
  } else {
    Log("    ✅ Интерфейс остановлен");
  }
}

}  // namespace

Status SyncWireGuardWithDatabase(platform::Host& host, database::SharedDatabase& shared) {
  {
    database::DatabaseGuard guard(shared);
    Database& db = *guard;
    Log("🔄 Синхронизация WireGuard с базой данных...");
    Log("📋 База данных - единственный источник истины");

    const std::vector<std::string> running = RunningInterfaces(host);
    const ServerLookup lookup = ServersByInterface(db);
    RemoveStrayInterfaces(host, running, lookup);
    RemoveStrayConfigFiles(host, lookup);

    for (auto& server : db.Servers) {
      Logf("  🔧 Синхронизация сервера {} ({})...", EscapeControls(server.Name),
           EscapeControls(server.Interface));
      const bool is_running =
          std::find(running.begin(), running.end(), server.Interface) != running.end();
      if (server.Enabled && !database::IsValidPort(server.ListenPort)) {
        // The record stays as it is; its interface is not brought up on a
        // port that wg would wrap.
        Logf(
            "    ⚠️  Порт {} вне диапазона 1-65535: сервер пропущен",
            server.ListenPort);
        SyncDisabledServer(host, server, is_running);
      } else if (server.Enabled) {
        SyncEnabledServer(host, server, db, is_running);
      } else {
        SyncDisabledServer(host, server, is_running);
      }
    }

    // The in-memory database stays authoritative; a failed save is retried
    // by the next statistics pass.
    (void)guard.Save();
  }
  Log("✅ Синхронизация завершена");
  return {};
}

}  // namespace tunlark::wireguard
