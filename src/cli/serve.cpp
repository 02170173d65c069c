#include "cli/serve.h"

#include <ctime>
#include <string>
#include <thread>

#include "database/client_limits.h"
#include "database/client_settings.h"
#include "database/password.h"
#include "database/restore_journal.h"
#include "database/sidestore.h"
#include "database/store.h"
#include "database/validation.h"
#include "platform/log.h"
#include "platform/pidfile.h"
#include "platform/probes.h"
#include "platform/process_limits.h"
#include "server/app.h"
#include "server/handlers.h"
#include "server/http_server.h"
#include "server/lifecycle.h"
#include "server/notify_hooks.h"
#include "server/policy.h"
#include "server/routes.h"
#include "wireguard/iptables.h"
#include "wireguard/keys.h"
#include "wireguard/stats.h"
#include "wireguard/sync.h"

namespace tunlark::cli {
namespace {

int Fatal(const std::string& line) {
  platform::Log(line);
  return 1;
}

void Warn(std::string_view label, const Status& status) {
  if (!status) platform::Log(Labeled(label, status.error()));
}

// Reads config.json and db.json into the panel's state; a missing db.json
// starts an empty one. The error is the fatal line to log.
Status LoadState(platform::Host& host, server::App& app) {
  auto config = database::LoadConfig(host.paths);
  if (config.error) return Fail("Ошибка загрузки конфигурации:" + config.error->message);
  app.config = *config.value;
  app.SetUsername(app.config.Username);

  auto loaded = database::LoadDatabase(host.paths);
  if (!loaded.error) {
    *database::DatabaseGuard(app.database) = std::move(*loaded.value);
  } else if (loaded.error->code == ErrorCode::kNotFound) {
    platform::Log("Создаю новую базу данных...");
    database::DatabaseGuard db(app.database);
    db->Servers.SetPresent();
    db->Clients.SetPresent();
    (void)db.Save();
  } else {
    // A damaged file is left for the administrator: starting empty would
    // overwrite it and tear down every interface of the host.
    return Fail("Ошибка загрузки базы данных:" + loaded.error->message);
  }
  database::ReportOutOfRangePorts(*database::DatabaseGuard(app.database));
  return {};
}

// Resets the packet filter and brings the host's WireGuard state in line
// with the database; failures are warnings.
void PrepareHost(platform::Host& host, server::App& app) {
  Warn("Предупреждение: ошибка очистки iptables:", wireguard::CleanIPTables(host));
  Warn("Предупреждение: ошибка настройки базовых правил:", wireguard::SetupBasicIPTables(host));
  Warn("Предупреждение: не удалось включить IP forwarding:", platform::EnableIPForwarding(host));
  server::AccountRunningInterfaces(app);
  const auto enabled = server::EnabledServers(app);
  Warn("Предупреждение: ошибка синхронизации:",
       wireguard::SyncWireGuardWithDatabase(host, app.database));
  server::ReportFailedStarts(app, enabled);
  server::ApplyStoredPolicies(app);
}

// Starts the statistics task and answers requests until the listener ends;
// the result is the line that ends the panel.
std::string ServeRequests(server::App& app) {
  // Like the state, the routes outlive every thread that may use them.
  auto* router = new server::Router();
  server::SetupRoutes(app, *router);

  std::thread([&app] {
    // Limits count the traffic that the pass has just accounted.
    wireguard::StatsPassHooks hooks = server::TrafficPassHooks(app);
    hooks.after_pass = [&app] {
      server::ObservePeersPass(app);
      server::RunLimitsPass(app);
    };
    wireguard::UpdateStatsLoop(app.host, app.database, hooks);
  }).detach();

  const std::string listen_address = app.config.Address + ":" + app.config.Port;
  platform::Logf("🚀 Сервер запущен на http://{}\n", platform::EscapeControls(listen_address));
  platform::Logf("👤 Логин: {}\n", platform::EscapeControls(app.config.Username));

  auto served = server::Serve(app.host.Clock(), *router, listen_address);
  return served ? std::string("http: Server closed") : served.error().message;
}

// tunlark.db never stops the panel: without it the features that need it
// stay off.
void OpenSideStore(server::App& app) {
  auto side = database::SideStore::Open(app.host.paths.SideStoreFile());
  if (!side) {
    platform::Log(Labeled("⚠️  Не удалось открыть tunlark.db:", side.error()));
    return;
  }
  app.side = std::move(*side);
  // Known from the start, for the limits passes while the store is busy.
  if (auto limits = database::LoadAllLimits(*app.side)) app.known_limits.Remember(*limits);
  server::StartNotifier(app);
  Warn("⚠️  Ошибка очистки tunlark.db:",
       app.side->Prune(*database::DatabaseGuard(app.database)));
  Warn(
      "⚠️  Не удалось прочитать настройки клиентов из tunlark.db:",
      database::AttachClientSettings(*app.side, *database::DatabaseGuard(app.database)));
  auto traffic = wireguard::TrafficLedger::Open(*app.side, app.host.Clock());
  if (!traffic) {
    platform::Log(Labeled(
        "⚠️  Не удалось прочитать учёт трафика из tunlark.db:",
        traffic.error()));
    return;
  }
  app.traffic = std::move(*traffic);
}

// The login's secrets. A password hash or second factor that cannot be used
// locks the login rather than opening it.
void LoadAccess(server::App& app) {
  server::Credentials credentials{app.config.Password, database::LoadSecondFactor(app.host.paths)};
  if (database::IsUnreadableHash(credentials.Password)) {
    platform::Log(
        "⚠️  Хеш пароля в config.json не распознан: вход по паролю невозможен");
  }
  if (!credentials.Second.Damage.empty()) {
    platform::Logf(
        "⚠️  Двухфакторный вход в config.json повреждён ({}): вход невозможен",
        credentials.Second.Damage);
  }
  app.access.Reset(std::move(credentials));
}

}  // namespace

int runServer(platform::Host& host) {
  // Process settings that must come before any thread: few malloc arenas
  // (the pool's threads would each get one), and every descriptor allowed.
  platform::BoundMallocArenas(TUNLARK_MALLOC_ARENAS);
  platform::RaiseDescriptorLimit();
  if (auto old = platform::CheckAndKillOldProcess(host); !old) {
    return Fatal("Ошибка при завершении старого процесса:" + old.error().message);
  }
  if (auto written = platform::WritePIDFile(host.paths); !written) {
    return Fatal("Ошибка записи PID файла:" + written.error().message);
  }
  // A restore that a killed panel left midway is finished or undone before
  // anything reads the files it replaces.
  if (auto finished = database::FinishInterruptedRestore(host.paths)) platform::Log(*finished);
  // No other instance writes now: what a killed one left half-written goes.
  if (size_t removed = database::RemoveLeftoverTemporaries(host.paths) +
                       database::RemoveRestoreScratch(host.paths);
      removed > 0) {
    platform::Logf("🧹 Удалено оставшихся временных файлов: {}",
                   removed);
  }
  auto fatal = [&host](const std::string& line) {
    (void)platform::RemovePIDFile(host.paths);
    return Fatal(line);
  };

  if (!wireguard::CheckWireGuardInstalled(host)) {
    return fatal("WireGuard не установлен! Установите WireGuard перед запуском.");
  }

  // The panel's state lives as long as the process: connection threads and
  // the statistics task may still use it while a fatal exit unwinds.
  auto* app = new server::App(host);
  if (auto loaded = LoadState(host, *app); !loaded) return fatal(loaded.error().message);
  LoadAccess(*app);
  OpenSideStore(*app);
  PrepareHost(host, *app);
  return fatal(ServeRequests(*app));
}

}  // namespace tunlark::cli
