/*
 * Installs the panel as a systemd service and removes it again. Installation goes from what can
 * fail harmlessly to what takes effect: WireGuard, the program copy, the configuration, the unit
 * file, and last the start of the service. The unit file doubles as the mark of an installation,
 * which IsInstalled looks for. Removal asks first and then undoes the service, the link and the
 * folder in that order.
 */
#include "cli/installer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "cli/console.h"
#include "cli/service.h"
#include "cli/wginstall.h"
#include "database/store.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "wireguard/keys.h"

namespace tunlark::cli {
namespace {

using platform::Capture;

// The paths are literal and have to agree with opt_dir and InstalledBinary(), where CopyExecutable
// puts the program. With Restart=on-failure, a panel that exits with status 1 is started again
// after five seconds, while an explicit `systemctl stop` is not undone. On stop, the main process
// gets SIGTERM and, after five seconds, whatever remains is killed. WantedBy is what `enable` acts
// on.
constexpr std::string_view kUnitFile =
    "[Unit]\n"
    "Description=TUNLARK - WireGuard Server Panel\n"
    "After=network.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User=root\n"
    "WorkingDirectory=/opt/tunlark\n"
    "ExecStart=/opt/tunlark/tunlark serve\n"
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "KillMode=mixed\n"
    "KillSignal=SIGTERM\n"
    "TimeoutStopSec=5s\n"
    "\n"
    "# Security\n"
    "NoNewPrivileges=false\n"
    "PrivateTmp=false\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// These lines are padded by hand. CenteredBoxLine counts bytes, and a Cyrillic word such as
// "Удаление" has 8 letters but 16 bytes, so its frame would come out 8 columns too narrow.
const char* const kInstallerTitle =
    "║              TUNLARK Installer                               ║";
const char* const kInstalledLine =
    "║                 ✅ Установка завершена!                      ║";
const char* const kRemoverTitle =
    "║              TUNLARK - Удаление                              ║";

void PrintBox(std::string_view title) {
  Println();
  Println(kBoxTop);
  Println(title);
  Println(kBoxBottom);
  Println();
}

// Creates `dir` and its missing parents with mode 0755; failures show up at
// the first write into it.
void MakeDirectories(const std::filesystem::path& dir) {
  // For /opt/tunlark the calls are "/", "/opt" and "/opt/tunlark". mkdir fails on those that
  // exist, which is expected and ignored; the process umask may narrow the mode.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    ::mkdir(partial.c_str(), 0755);
  }
}

void PrintAlreadyInstalled() {
  Println("✅ TUNLARK уже установлен как служба!");
  Println();
  Println("📋 Доступные команды:");
  Println("   tunlark status    # Проверить статус");
  Println("   tunlark restart   # Перезапустить");
  Println("   tunlark stop      # Остановить");
  Println("   tunlark delete    # Удалить");
  Println();
}

// Returns 0 when WireGuard was present or has just been installed. Any other status makes
// installServer stop before it has written anything of the panel.
int EnsureWireGuard(platform::Host& host) {
  Println("🔍 Проверка WireGuard...");
  if (wireguard::CheckWireGuardInstalled(host)) {
    Println("✅ WireGuard уже установлен");
    return 0;
  }
  Println("⚠️  WireGuard не установлен. Устанавливаю...");
  if (auto installed = installWireGuard(host); !installed) {
    Println(Labeled("❌ Не удалось установить WireGuard:", installed.error()));
    Println();
    Println("Установите WireGuard вручную:");
    Println("  apt install wireguard  # Debian/Ubuntu");
    Println("  dnf install wireguard-tools  # Fedora");
    Println("  yum install wireguard-tools  # CentOS");
    return 1;
  }
  Println("✅ WireGuard установлен");
  return 0;
}

// Copies the running executable into the installation folder and links it
// onto the search path.
int CopyExecutable(platform::Host& host, const std::string& exe) {
  Println("📁 Создание /opt/tunlark/...");
  MakeDirectories(host.paths.opt_dir);

  Println("📦 Копирование бинарника...");
  // The program is read whole into memory and written out as a new file, so the mode has to be
  // given explicitly to make it executable.
  auto content = platform::ReadFile(exe);
  if (!content) {
    Println(Labeled("❌ Ошибка чтения:", content.error()));
    return 1;
  }
  // Replaced in one step: an older copy may be running, and a failed write
  // must not leave half a program behind.
  if (auto written = platform::WriteFileAtomic(host.paths.InstalledBinary(), *content, 0755);
      !written) {
    Println(Labeled("❌ Ошибка записи:", written.error()));
    return 1;
  }

  // create_symlink fails if something already has that name, so an earlier link is removed first.
  // A failure is not fatal: the unit starts the program by its full path, and only the short
  // command would be missing.
  Println("🔗 Создание symlink...");
  (void)platform::RemoveFile(host.paths.bin_link);
  std::error_code ec;
  std::filesystem::create_symlink(host.paths.InstalledBinary(), host.paths.bin_link, ec);
  return 0;
}

void PrintInstalled(platform::Host& host) {
  Println();
  const std::string address = platform::PanelAddress(host);
  auto config = database::LoadConfig(host.paths);
  // If the configuration cannot be loaded, the summary falls back to these values rather than
  // failing an installation whose service has already started.
  const std::string port = config.value ? config.value->Port : "8080";
  const std::string login = config.value ? config.value->Username : "admin";

  Println(kBoxTop);
  Println(kInstalledLine);
  Println(kBoxBottom);
  Println();
  Println(
      fmt::format("🌐 Откройте в браузере: http://{}:{}", address, platform::EscapeControls(port)));
  Println(fmt::format("👤 Логин: {}", platform::EscapeControls(login)));
  Println();
  Println("📋 Команды:");
  Println("   tunlark status    # Проверить статус");
  Println("   tunlark restart   # Перезапустить");
  Println();
}

}  // namespace

bool IsInstalled(const platform::Paths& paths) { return platform::CanStat(paths.unit_file); }

int installServer(platform::Host& host) {
  PrintBox(kInstallerTitle);
  // An existing installation counts as success and is left untouched: nothing is copied, and
  // neither configuration nor unit file is rewritten.
  if (IsInstalled(host.paths)) {
    PrintAlreadyInstalled();
    return 0;
  }
  if (int status = EnsureWireGuard(host); status != 0) return status;

  auto exe = platform::ExecutablePath();
  if (!exe) {
    Println(Labeled("❌ Ошибка определения пути к бинарнику:", exe.error()));
    return 1;
  }
  // When run from the installed location the program is already in place, so both the copy and the
  // link are skipped.
  if (*exe != host.paths.InstalledBinary()) {
    if (int status = CopyExecutable(host, *exe); status != 0) return status;
  }

  // Each installation gets a password of its own: the built-in one is the
  // same on every host, and the panel answers on every address from the start.
  if (auto created = database::CreateConfig(host.paths, database::RandomPassword()); !created) {
    Println(Labeled("❌ Ошибка записи:", created.error()));
    return 1;
  }

  Println("⚙️  Создание systemd service...");
  // Written only after the program and the configuration exist. If an earlier step fails,
  // IsInstalled stays false and `install` can be run again.
  if (auto written = platform::WriteFileAtomic(host.paths.unit_file, kUnitFile, 0644); !written) {
    Println(Labeled("❌ Ошибка создания service:", written.error()));
    return 1;
  }
  // systemd has to reread its units before it can enable or start the new one. Reload and enable
  // are best effort; the result of the start alone decides the exit status.
  Println("🔄 Перезагрузка systemd...");
  (void)Systemctl(host, {"daemon-reload"});
  Println("✅ Включение автозапуска...");
  (void)Systemctl(host, {"enable", "tunlark"});
  Println("🚀 Запуск tunlark...");
  if (auto started = Systemctl(host, {"start", "tunlark"}); !started.ok()) {
    Println(Labeled("❌ Ошибка запуска:", *started.error));
    return 1;
  }
  PrintInstalled(host);
  return 0;
}

int deleteServer(platform::Host& host) {
  PrintBox(kRemoverTitle);
  // A no, or the end of input, leaves everything in place and returns 0.
  if (!AskYesNo("⚠️  Вы уверены? Все данные будут удалены! (yes/no): ")) {
    Println("❌ Удаление отменено");
    return 0;
  }
  // Every step runs whatever the earlier ones did: a half-removed
  // installation is finished off by running delete again.
  Println("🛑 Остановка tunlark...");
  (void)Systemctl(host, {"stop", "tunlark"});
  Println("🔄 Отключение автозапуска...");
  (void)Systemctl(host, {"disable", "tunlark"});
  // Stop and disable come first, while systemd still has the unit file; the reload afterwards
  // makes it forget the unit.
  Println("🗑️  Удаление systemd service...");
  (void)platform::RemoveFile(host.paths.unit_file);
  (void)Systemctl(host, {"daemon-reload"});
  Println("🗑️  Удаление symlink...");
  (void)platform::RemoveFile(host.paths.bin_link);
  Println("🗑️  Удаление /opt/tunlark...");
  std::error_code ec;
  // This removes all that lies in the folder, including the program that may be running this very
  // command; Linux keeps a deleted executable's data until the process ends. The error code keeps
  // a failure from throwing. The WireGuard package is not removed.
  std::filesystem::remove_all(host.paths.opt_dir, ec);
  Println();
  Println("✅ Удаление завершено!");
  Println();
  return 0;
}

}  // namespace tunlark::cli
