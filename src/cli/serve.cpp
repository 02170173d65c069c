#include "cli/serve.h"

#include <string>
#include <thread>

#include "database/password.h"
#include "database/pidfile.h"
#include "database/sidestore.h"
#include "database/store.h"
#include "database/utils.h"
#include "platform/log.h"
#include "server/app.h"
#include "server/http_server.h"
#include "server/lifecycle.h"
#include "server/routes.h"
#include "wireguard/iptables.h"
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

// tunlark.db never stops the panel: without it the features that need it
// stay off.
void OpenSideStore(server::App& app) {
  auto side = database::SideStore::Open(app.host.paths.SideStoreFile());
  if (!side) {
    platform::Log(Labeled("⚠️  Не удалось открыть tunlark.db:", side.error()));
    return;
  }
  app.side = std::move(*side);
  Warn("⚠️  Ошибка очистки tunlark.db:", app.side->Prune(app.database));
}

// The login's secrets. A password hash or second factor that cannot be used
// locks the login rather than opening it.
void LoadAccess(server::App& app) {
  server::Credentials credentials{app.config.Password, database::LoadSecondFactor(app.host.paths)};
  if (database::IsUnreadableHash(credentials.Password)) {
    platform::Log(
        "⚠️  Хеш пароля в config.json не распознан: "
        "вход по паролю невозможен");
  }
  if (!credentials.Second.Damage.empty()) {
    platform::Logf(
        "⚠️  Двухфакторный вход в config.json повреждён ({}): "
        "вход невозможен",
        credentials.Second.Damage);
  }
  app.access.Reset(std::move(credentials));
}

}  // namespace

int runServer(platform::Host& host) {
  if (auto old = database::CheckAndKillOldProcess(host); !old) {
    return Fatal("Ошибка при завершении старого процесса:" + old.error().message);
  }
  if (auto written = database::WritePIDFile(host.paths); !written) {
    return Fatal("Ошибка записи PID файла:" + written.error().message);
  }
  auto fatal = [&host](const std::string& line) {
    (void)database::RemovePIDFile(host.paths);
    return Fatal(line);
  };

  if (!database::CheckWireGuardInstalled(host)) {
    return fatal("WireGuard не установлен! Установите WireGuard перед запуском.");
  }

  // The panel's state lives as long as the process: connection threads and
  // the statistics task may still use it while a fatal exit unwinds.
  auto* app = new server::App(host);

  auto config = database::LoadConfig(host.paths);
  if (config.error) return fatal("Ошибка загрузки конфигурации:" + config.error->message);
  app->config = *config.value;
  LoadAccess(*app);

  auto loaded = database::LoadDatabase(host.paths);
  if (!loaded.error) {
    app->database = std::move(*loaded.value);
  } else if (loaded.error->code == ErrorCode::kNotFound) {
    platform::Log("Создаю новую базу данных...");
    app->database.Servers.SetPresent();
    app->database.Clients.SetPresent();
    (void)database::SaveDatabase(host.paths, app->database);
  } else {
    // A damaged file is left for the administrator: starting empty would
    // overwrite it and tear down every interface of the host.
    return fatal("Ошибка загрузки базы данных:" + loaded.error->message);
  }
  OpenSideStore(*app);

  Warn("Предупреждение: ошибка очистки iptables:", wireguard::CleanIPTables(host));
  Warn("Предупреждение: ошибка настройки базовых правил:", wireguard::SetupBasicIPTables(host));
  Warn("Предупреждение: не удалось включить IP forwarding:", database::EnableIPForwarding(host));
  Warn("Предупреждение: ошибка синхронизации:",
       wireguard::SyncWireGuardWithDatabase(host, app->database, app->db_lock));

  auto* router = new server::Router();
  server::SetupRoutes(*app, *router);

  std::thread([app] {
    wireguard::UpdateStatsLoop(app->host, app->database, app->db_lock,
                               [app] { server::RunLimitsPass(*app); });
  }).detach();

  const std::string listen_address = app->config.Address + ":" + app->config.Port;
  platform::Logf("🚀 Сервер запущен на http://{}\n", listen_address);
  platform::Logf("👤 Логин: {}\n", app->config.Username);

  auto served = server::Serve(*router, listen_address);
  return fatal(served ? std::string("http: Server closed") : served.error().message);
}

}  // namespace tunlark::cli
