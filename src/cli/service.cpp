/*
 * Carries out the panel's start, stop, restart and status commands, asking systemd first and
 * working from the PID file when systemd is out of reach. The three control commands pass a verb
 * through ServiceCommand to Systemctl and sort the result: success is reported, an unreachable
 * systemd leads to the PID path or to a run in this process, and other failures are printed with
 * status 1. showStatus takes its answer from the PID file alone. A restart without systemd has a
 * fixed order: read the PID, signal it, wait for the process to end, then start.
 */
#include "cli/service.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "cli/console.h"
#include "cli/serve.h"
#include "database/store.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/pidfile.h"

namespace tunlark::cli {
namespace {

using platform::Capture;
using platform::CommandResult;

// How long `restart` gives the old panel to end before starting a new one.
constexpr auto kRestartWait = std::chrono::seconds(5);
constexpr auto kRestartPoll = std::chrono::milliseconds(100);

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// systemctl VERB tunlark, its messages kept for the reply.
CommandResult ServiceCommand(platform::Host& host, const char* verb) {
  // The combined capture is what lets the callers search systemctl's own messages for the cause of
  // a failure.
  return Systemctl(host, {verb, "tunlark"}, Capture::kCombined);
}

// systemd cannot be asked: no system bus, or no systemctl at all.
bool SystemdUnreachable(const CommandResult& result) {
  // Call this only with a failed result: error is dereferenced without a check.
  return Contains(result.output, "Failed to connect") ||
         Contains(result.error->message, "executable file not found");
}

// Checks about every 100 ms and gives up after five seconds without telling the caller which of
// the two happened. The steady clock keeps the wait at that length when the system time is
// changed.
void WaitForExit(const platform::Clock& clock, int pid) {
  const auto deadline = clock.Steady() + kRestartWait;
  while (platform::processExists(pid) && clock.Steady() < deadline) {
    std::this_thread::sleep_for(kRestartPoll);
  }
}

}  // namespace

CommandResult Systemctl(platform::Host& host, std::vector<std::string> args, Capture capture) {
  args.insert(args.begin(), "systemctl");
  return host.Runner().Run(args, capture);
}

// The positive check matters because the number goes to kill(): there 0 means the caller's own
// process group and -1 nearly every process it may signal.
Result<int> readPIDFile(const platform::Paths& paths) {
  auto content = platform::ReadFile(paths.PidFile());
  if (!content) return Fail(content.error());
  auto pid = platform::ParsePID(*content);
  if (!pid) return pid;
  if (*pid <= 0) return Fail(fmt::format("invalid PID {}", *pid));
  return pid;
}

bool isRunning(const platform::Paths& paths) {
  auto pid = readPIDFile(paths);
  return pid && platform::processExists(*pid);
}

int startServer(platform::Host& host) {
  // Checked before systemctl, so a panel started directly, outside systemd, is noticed as well.
  if (isRunning(host.paths)) {
    Println("❌ Сервер уже запущен!");
    return 1;
  }
  Println("🚀 Запуск TUNLARK...");
  CommandResult result = ServiceCommand(host, "start");
  if (result.ok()) {
    Println("✅ Сервер запущен как служба");
    Println("📋 Проверить статус: tunlark status");
    Println("📋 Просмотр логов: journalctl -u tunlark -f");
    return 0;
  }
  // An unknown unit counts as no systemd too: the panel then runs here.
  if (SystemdUnreachable(result) || Contains(result.output, "not found")) {
    Println("⚠️  Служба не найдена, запускаю напрямую...");
    // Blocks for as long as the panel lives, so its status is that of the panel's failure.
    return runServer(host);
  }
  Println(Labeled("❌ Ошибка запуска:", *result.error));
  Println(result.output);
  return 1;
}

int stopServer(platform::Host& host) {
  Println("🛑 Остановка сервера...");
  CommandResult result = ServiceCommand(host, "stop");
  if (result.ok()) {
    Println("✅ Сервер остановлен");
    return 0;
  }
  if (SystemdUnreachable(result)) return stopServerViaPID(host);
  Println(Labeled("❌ Ошибка остановки:", *result.error));
  return 1;
}

int restartServer(platform::Host& host) {
  Println("🔄 Перезапуск сервера...");
  CommandResult result = ServiceCommand(host, "restart");
  if (result.ok()) {
    Println("✅ Сервер перезапущен");
    return 0;
  }
  if (!SystemdUnreachable(result)) {
    Println(Labeled("❌ Ошибка перезапуска:", *result.error));
    return 1;
  }
  // Read before the stop, so that the wait below has its number even if the file is gone by then.
  auto pid = readPIDFile(host.paths);
  // A failed stop ends the restart here, and nothing new is started.
  if (int status = stopServerViaPID(host); status != 0) return status;
  // SIGTERM is not waited for by the stop itself; a start right away would
  // still find the old panel alive.
  if (pid) WaitForExit(host.Clock(), *pid);
  // If the old process outlived the wait, the check at the top of startServer still finds it and
  // the restart ends with status 1.
  return startServer(host);
}

int stopServerViaPID(platform::Host& host) {
  auto pid = readPIDFile(host.paths);
  if (!pid) {
    Println("❌ Сервер не запущен или PID файл не найден");
    return 1;
  }
  // kill() only delivers the request and returns at once; whoever needs the process gone must
  // wait, as restartServer does.
  if (::kill(*pid, SIGTERM) != 0) {
    Println(fmt::format("❌ Ошибка остановки сервера: {}", SignalErrorText(errno)));
    return 1;
  }
  Println("✅ Сервер остановлен");
  return 0;
}

int showStatus(platform::Host& host) {
  if (!isRunning(host.paths)) {
    Println("❌ Сервер не запущен");
    return 1;
  }
  // This is a second read of the file; 0 stands in if it vanished after isRunning looked.
  const int pid = readPIDFile(host.paths).value_or(0);
  auto config = database::LoadConfig(host.paths);
  Println(fmt::format("✅ Сервер работает (PID: {})", pid));
  // A configuration that cannot be loaded only drops the address and login lines; the status stays
  // 0.
  if (config.value && !config.error) {
    Println(fmt::format("🌐 Веб-интерфейс: http://{}:{}",
                        platform::EscapeControls(config.value->Address),
                        platform::EscapeControls(config.value->Port)));
    Println(fmt::format("👤 Логин: {}", platform::EscapeControls(config.value->Username)));
  }
  return 0;
}

}  // namespace tunlark::cli
