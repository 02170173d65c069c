/*
 * Turns the first argument into one call and its result into the exit status. Words are tested in
 * stages: help and version need nothing, `serve` and `install` run next, and the remaining words
 * first have to pass the installation check and then the path rule. Main wraps it all so that an
 * exception becomes a message on standard error and status 1.
 */
#include "cli/dispatch.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/dashboard.h"
#include "cli/import.h"
#include "cli/installer.h"
#include "cli/serve.h"
#include "cli/service.h"
#include "platform/files.h"
#include "platform/host.h"

namespace tunlark::cli {
namespace {

void PrintNotInstalled() {
  Println();
  Println("❌ TUNLARK не установлен!");
  Println();
  Println("Сначала установите:");
  Println("   sudo tunlark install");
  Println();
  Println("Или используйте install.sh:");
  Println(fmt::format("   curl -fsSL {} | sudo bash", TUNLARK_INSTALL_SCRIPT_URL));
  Println();
}

// Management commands work only through the installed copy.
bool BreaksPathRule(const std::string& exe) {
  // Only the prefix is tested: /home/ann/tunlark is refused, while /srv/tunlark passes. An empty
  // path, which Dispatch passes when the executable cannot be determined, matches no prefix and
  // passes too.
  bool under_user_dir =
      exe.starts_with("./") || exe.starts_with("/root/") || exe.starts_with("/home/");
  // The installed location is exempt even if it should lie under one of these folders. It is taken
  // from default Paths, not from the host object.
  return under_user_dir && exe != platform::Paths().InstalledBinary();
}

void PrintPathRule(const std::string& exe, const std::string& word) {
  Println();
  Println(
      "⚠️  Команды управления работают только через PATH");
  Println();
  Println("Используйте:");
  Println(fmt::format("   tunlark {}", word));
  Println();
  Println("А не:");
  Println(fmt::format("   {} {}", exe, word));
  Println();
}

}  // namespace

std::string HelpText() {
  // The box strings are globals of another source file, and C++ does not fix the order in which
  // files initialise theirs. Gathering the pointers on each call, after startup, avoids reading
  // strings that are not built yet.
  const char* lines[] = {
      "",
      kBoxTop.c_str(),
      kBoxTitle.c_str(),
      kBoxVersion.c_str(),
      kBoxBottom.c_str(),
      "",
      "📖 ИСПОЛЬЗОВАНИЕ:",
      "   tunlark <команда>",
      "",
      "📋 КОМАНДЫ:",
      "   install    Установить tunlark как службу (требуется сначала!)",
      "   version    Показать версию",
      "   help       Показать эту справку",
      "",
      "📋 КОМАНДЫ ПОСЛЕ УСТАНОВКИ:",
      "   start      Запустить сервер",
      "   stop       Остановить сервер",
      "   restart    Перезапустить сервер",
      "   status     Показать статус сервера",
      "   delete     Удалить tunlark полностью",
      "   import     Импортировать конфигурацию wg-quick (файл или копию)",
      "",
      "🔧 ПРИМЕРЫ:",
      "   sudo tunlark install    # Сначала установить",
      "   tunlark status          # Проверить статус",
      "   tunlark restart         # Перезапустить",
      "",
      "📡 ВЕБ-ИНТЕРФЕЙС:",
      "   После запуска откройте в браузере: http://your-server-ip:8080",
      "   Логин по умолчанию: admin",
      "",
      "💡 Совет: Для работы требуются root права (sudo)",
  };
  std::string text;
  for (const char* line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

namespace {

int Dispatch(platform::Host& host, int argc, char** argv) {
  if (argc < 2) {
    return handleNoArgs(host);
  }
  const std::string word = argv[1];
  if (word == "-h" || word == "help" || word == "--help") {
    Print(HelpText());
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    Println(fmt::format("tunlark version {}", kVersion));
    return 0;
  }
  // These two come before the checks below. `install` has to work while no unit file exists, and
  // it is run from wherever the program was unpacked, which the path rule could refuse.
  if (word == "serve") return runServer(host);
  if (word == "install") return installServer(host);

  // Checked ahead of the path rule, because advice to use the copy on PATH helps nobody before
  // there is one. An unknown word on such a host also ends here, not at the help text.
  if (!IsInstalled(host.paths)) {
    PrintNotInstalled();
    return 1;
  }
  const std::string exe = platform::ExecutablePath().value_or("");
  if (BreaksPathRule(exe)) {
    PrintPathRule(exe, word);
    return 1;
  }
  if (word == "start") return startServer(host);
  if (word == "stop") return stopServer(host);
  if (word == "restart") return restartServer(host);
  if (word == "status") return showStatus(host);
  if (word == "delete" || word == "uninstall") return deleteServer(host);
  // Without a FILE the empty string makes ImportConfig print its usage and return 1. Further
  // arguments are ignored.
  if (word == "import") return ImportConfig(host, argc > 2 ? argv[2] : "");

  Print(fmt::format("Неизвестная команда: {}\n\n", word));
  Print(HelpText());
  return 1;
}

}  // namespace

int Main(platform::Host& host, int argc, char** argv) {
  // The last resort: an exception that escaped every layer ends the process
  // with status 1 and says why, instead of aborting.
  try {
    return Dispatch(host, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunlark: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tunlark: unknown error\n");
  }
  return 1;
}

}  // namespace tunlark::cli
