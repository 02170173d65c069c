#include "wireguard/sync.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "database/removed.h"
#include "database/validation.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"
#include "wireguard/client.h"
#include "wireguard/client_routes.h"
#include "wireguard/interfaces.h"
#include "wireguard/portforward.h"
#include "wireguard/wg_tools.h"

namespace tunlark::wireguard {
namespace {

using platform::EscapeControls;
using platform::Log;
using platform::Logf;

// The words of a listing, or none when the tool failed or printed nothing.
std::vector<std::string> ListWords(const platform::CommandResult& run) {
  if (!run.ok()) return {};
  return platform::Fields(platform::Trim(run.output));
}

std::vector<std::string> RunningInterfaces(platform::Host& host) {
  return ListWords(WgShowInterfaces(host));
}

// The folder as one shell word: as it is when it needs no quoting (so the
// host's /etc/wireguard gives the listing's usual text), quoted otherwise.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '.' ||
           c == '-';
  });
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The names of the configuration files in the host's WireGuard folder.
std::vector<std::string> ConfigFileNames(platform::Host& host) {
  return ListWords(
      host.Runner().Run({"sh", "-c",
                         "ls " + ShellWord(host.paths.wireguard_dir.string()) +
                             "/*.conf 2>/dev/null | xargs -n1 basename | sed 's/.conf$//'"},
                        platform::Capture::kStdout));
}

// The interface names of all servers, enabled or not.
using ServerLookup = std::set<std::string>;

ServerLookup ServersByInterface(const Database& db) {
  ServerLookup lookup;
  for (const auto& server : db.Servers) lookup.insert(server.Interface);
  return lookup;
}

// Keeps a copy of the file of interface `name` before it is deleted. False
// when the file exists and no copy could be made: then it must stay.
bool KeepCopy(platform::Host& host, const std::string& name) {
  auto kept = database::KeepRemovedCopy(host.paths, name, platform::LocalTime(host.Clock().Wall()));
  if (kept) {
    Logf("    💾 Копия конфига сохранена: {}", kept->string());
    return true;
  }
  if (kept.error().code == ErrorCode::kNotFound) return true;
  Logf(
      "    ⚠️  Не удалось сохранить копию конфига, он оставлен: {}",
      kept.error().message);
  return false;
}

void RemoveStrayInterfaces(platform::Host& host, const std::vector<std::string>& running,
                           const ServerLookup& lookup) {
  for (const auto& name : running) {
    if (lookup.contains(name)) continue;
    Logf("  ❌ Интерфейс {} не найден в БД - удаление...", name);
    // Taken before the interface goes down, as the file was while it ran.
    if (!KeepCopy(host, name)) {
      (void)stopInterface(host, name);
      continue;
    }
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
    if (!KeepCopy(host, name)) continue;
    if (auto removed = platform::RemoveFile(path); !removed) {
      Logf("    ⚠️  Ошибка удаления конфига: {}", removed.error().message);
    } else {
      Log("    ✅ Конфиг удален");
    }
  }
}

// The enabled clients of `server`, in client-list order: the peers that the
// interface configuration file gives the interface.
std::vector<const database::Client*> WantedClients(const Server& server, const Database& db) {
  std::vector<const database::Client*> wanted;
  for (const auto& client : db.Clients) {
    if (client.ServerID == server.ID && client.Enabled) wanted.push_back(&client);
  }
  return wanted;
}

// With a key or an address used twice, which peer ends up with what depends
// on the order of the commands; only the full clear and reload keeps that.
bool UniqueKeysAndAddresses(const std::vector<const database::Client*>& wanted) {
  std::set<std::string_view> keys, addresses;
  for (const auto* client : wanted) {
    if (!keys.insert(client->PublicKey).second) return false;
    if (!addresses.insert(client->Address).second) return false;
  }
  return true;
}

// Each live peer's allowed addresses, as `wg show IF allowed-ips` lists them.
using LivePeers = std::vector<std::pair<std::string, std::set<std::string>>>;

Result<LivePeers> ListLivePeers(platform::Host& host, const std::string& name) {
  auto run = WgShowAllowedIPs(host, name);
  if (!run.ok()) return Fail(*run.error);
  LivePeers peers;
  for (const auto& line : platform::Split(platform::Trim(run.output), '\n')) {
    std::vector<std::string> words = platform::Fields(line);
    if (words.empty()) continue;
    std::set<std::string> addresses(words.begin() + 1, words.end());
    addresses.erase("(none)");
    peers.emplace_back(words[0], std::move(addresses));
  }
  return peers;
}

// Takes off the live peers that no wanted client has, and returns the keys
// of those that already hold exactly their client's addresses. The log reads
// as a full clear always did: kept and replaced peers count as removed.
std::set<std::string> RemoveUnwantedPeers(platform::Host& host, const std::string& name,
                                          const LivePeers& live,
                                          const std::vector<const database::Client*>& wanted) {
  std::map<std::string_view, std::set<std::string>> address_of;
  for (const auto* client : wanted) {
    auto allowed = PeerAllowedIPs(*client);
    address_of[client->PublicKey] = std::set<std::string>(allowed.begin(), allowed.end());
  }
  std::set<std::string> kept;
  std::vector<std::string> unwanted;
  int settled = 0;
  for (const auto& [key, addresses] : live) {
    auto it = address_of.find(key);
    if (it == address_of.end()) {
      unwanted.push_back(key);
      continue;
    }
    if (addresses == it->second) kept.insert(key);
    ++settled;
  }
  RemovePeers(host, name, unwanted, settled);
  return kept;
}

// Brings the freshly started interface's peers to the server's enabled
// clients. wg-quick has just loaded them from the file, so normally nothing
// is removed or added; returns the keys that need no command.
std::set<std::string> ClearStalePeers(platform::Host& host, const Server& server,
                                      const std::vector<const database::Client*>& wanted) {
  if (!UniqueKeysAndAddresses(wanted)) {
    if (auto cleared = clearAllPeers(host, server.Interface); !cleared) {
      Logf("    ⚠️  Ошибка очистки: {}", cleared.error().message);
    }
    return {};
  }
  auto live = ListLivePeers(host, server.Interface);
  if (!live) {
    Logf("    ⚠️  Ошибка очистки: {}", live.error().message);
    return {};
  }
  return RemoveUnwantedPeers(host, server.Interface, *live, wanted);
}

// Adds the live peers of the wanted clients that the interface does not
// hold yet, each followed by its port forwards; returns how many peers are
// in place.
int LoadPeers(platform::Host& host, const Server& server,
              const std::vector<const database::Client*>& wanted,
              const std::set<std::string>& present) {
  int loaded = 0;
  for (const auto* client : wanted) {
    if (!present.contains(client->PublicKey)) {
      if (auto added = addPeerToWireGuard(host, server, *client); !added) {
        Logf("    ⚠️  Ошибка добавления {}: {}", EscapeControls(client->Name),
             added.error().message);
        continue;
      }
    }
    if (!client->PortForwards.empty()) {
      Logf("    🔀 Применяю {} пробросов портов для {}...", client->PortForwards.size(),
           EscapeControls(client->Name));
      ApplyAllPortForwards(host, *client);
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
  const auto wanted = WantedClients(server, db);
  Log("    🧹 Очистка всех peers...");
  const std::set<std::string> present = ClearStalePeers(host, server, wanted);
  Log("    📤 Загрузка peers из БД...");
  Logf("    ✅ Загружено {} peers", LoadPeers(host, server, wanted, present));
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

    // The in-memory database stays authoritative; a failed save is logged
    // and retried by the next statistics pass.
    (void)guard.Save();
  }
  Log("✅ Синхронизация завершена");
  return {};
}

}  // namespace tunlark::wireguard
