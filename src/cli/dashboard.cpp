/*
 * Decides what a bare `tunlark` shows. On a host without the unit file it offers to install and
 * passes on the installer's status; otherwise it gathers the configuration, the PID and the
 * running state first and then prints a box, the state and the command list.
 */
#include "cli/dashboard.h"

#include <fmt/format.h>

#include "cli/console.h"
#include "cli/installer.h"
#include "cli/service.h"
#include "database/store.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/probes.h"

namespace tunlark::cli {
namespace {

int OfferInstall(platform::Host& host, const std::string& exe) {
  Println();
  Println(kBoxTop);
  Println(kBoxTitle);
  Println(kBoxVersion);
  Println(kBoxBottom);
  Println();
  Println("❌ TUNLARK не установлен");
  Println();
  if (AskYesNo("📥 Установить в систему? (yes/no): ")) return installServer(host);
  Println();
  Println("Установка отменена. Установить позже:");
  Println("   sudo " + exe + " install");
  Println();
  // Declining is a normal outcome, so it ends with status 0.
  return 0;
}

void PrintCommands() {
  Println();
  Println("📋 Доступные команды:");
  Println("   tunlark status    # Статус");
  Println("   tunlark restart   # Перезапустить");
  Println("   tunlark stop      # Остановить");
  Println("   tunlark delete    # Удалить");
  Println();
  Println("📚 Справка: tunlark help");
  Println();
}

}  // namespace

int handleNoArgs(platform::Host& host) {
  const std::string exe = platform::ExecutablePath().value_or("");
  if (!IsInstalled(host.paths)) return OfferInstall(host, exe);

  auto config = database::LoadConfig(host.paths);
  auto pid = readPIDFile(host.paths);
  const bool running = isRunning(host.paths);

  Println();
  Println(kBoxTop);
  Println(kBoxTitle);
  // The PID comes from a call separate from the running check; if none could be read, 0 is shown.
  Println(CenteredBoxLine(running ? fmt::format("Version {}  PID: {}", kVersion, pid.value_or(0))
                                  : fmt::format("Version {}", kVersion)));
  Println(kBoxBottom);
  Println();
  if (running) {
    Println("✅ Сервис установлен и работает");
    // A configuration that cannot be loaded only drops the address and login lines. Port and
    // Username come from that stored configuration, so they pass through EscapeControls before
    // reaching the terminal.
    if (config.value) {
      const std::string address = platform::PanelAddress(host);
      Println(fmt::format("🌐 Веб-панель: http://{}:{}", address,
                          platform::EscapeControls(config.value->Port)));
      Println(fmt::format("👤 Логин: {}", platform::EscapeControls(config.value->Username)));
    }
  } else {
    Println("⚠️  Сервис установлен, но не запущен");
    Println();
    Println("Запустить: tunlark start");
  }
  PrintCommands();
  return 0;
}

}  // namespace tunlark::cli
