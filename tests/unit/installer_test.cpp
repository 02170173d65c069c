/*
 * Checks what installing and deleting the service prints, runs and leaves on disk. A test prepares
 * files under a temporary folder and scripts the runner's answers, then starts a command, mostly
 * through Run, which feeds the input and keeps the printed text in `out`. The checks that follow
 * look at the exit status, the text, the recorded command lines and the files. Scripted answers
 * match on the leading words of a command, so {"systemctl", "start"} also covers the call that
 * ends in "tunlark"; they must be set before the command runs.
 */
#include "cli/installer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "cli/console.h"
#include "console_io.h"
#include "database/store.h"
#include "fake_runner.h"
#include "platform/files.h"
#include "platform/probes.h"

namespace tunlark::testing {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// The expected unit file, compared byte for byte. It names /opt/tunlark although the tests install
// into a temporary folder, so the unit text must not be built from the host's paths.
const char* const kUnitFile =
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

// Gives each test a fake host of its own, so files, scripted answers and recorded calls do not
// leak from one test into the next.
class InstallerTest : public ::testing::Test {
 protected:
  // Moves opt_dir below folders that the fixture does not create, so a fresh install has to make
  // the parent folders too.
  InstallerTest() : host(FakeHost(runner, dir.path())) {
    host.paths.opt_dir = dir.path() / "fresh" / "opt" / "tunlark";
  }

  // Runs one command with `input` as its standard input and returns its exit status. The capture
  // is closed before returning, and `out` is replaced, so it holds the text of the latest run.
  int Run(int (*command)(platform::Host&), const std::string& input = "") {
    // Needs a name: an unnamed temporary would be gone before the command reads its input.
    StdinFrom stdin_from(input);
    ::testing::internal::CaptureStdout();
    int status = command(host);
    out = ::testing::internal::GetCapturedStdout();
    return status;
  }

  // Repeats the choice behind the printed address: the local IP, or the server endpoint when that
  // is loopback. The expected text therefore fits the machine that runs the test.
  std::string Address() {
    std::string address = platform::GetLocalIP();
    return address == "127.0.0.1" ? platform::GetServerEndpoint(host) : address;
  }

  // The folder and the runner come before `host` because members are built in declaration order
  // and the constructor hands both to FakeHost.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  std::string out;
};

// Follows one installation from start to end: the printed steps, the commands in order, then the
// files with their modes.
TEST_F(InstallerTest, FreshInstallCopiesLinksWritesTheUnitAndStarts) {
  EXPECT_EQ(0, Run(cli::installServer));
  // {0} and {1} are the box borders and {2} is the address. The step lines show /opt/tunlark, not
  // the temporary folder really used.
  EXPECT_EQ(fmt::format("\n{0}\n"
                        "║              TUNLARK Installer                               ║\n"
                        "{1}\n\n"
                        "🔍 Проверка WireGuard...\n"
                        "✅ WireGuard уже установлен\n"
                        "📁 Создание /opt/tunlark/...\n"
                        "📦 Копирование бинарника...\n"
                        "🔗 Создание symlink...\n"
                        "⚙️  Создание systemd service...\n"
                        "🔄 Перезагрузка systemd...\n"
                        "✅ Включение автозапуска...\n"
                        "🚀 Запуск tunlark...\n"
                        "\n"
                        "{0}\n"
                        "║                 ✅ Установка завершена!                      ║\n"
                        "{1}\n"
                        "\n"
                        "🌐 Откройте в браузере: http://{2}:8080\n"
                        "👤 Логин: admin\n"
                        "\n"
                        "📋 Команды:\n"
                        "   tunlark status    # Проверить статус\n"
                        "   tunlark restart   # Перезапустить\n"
                        "\n",
                        cli::kBoxTop, cli::kBoxBottom, Address()),
            out);
  // The whole command list is compared, so an extra command fails too. daemon-reload has to come
  // before enable and start, or systemd would not know the new unit yet. `which wg` succeeds here,
  // so no package manager is called.
  EXPECT_EQ((Commands{{"which", "wg"},
                      {"systemctl", "daemon-reload"},
                      {"systemctl", "enable", "tunlark"},
                      {"systemctl", "start", "tunlark"}}),
            runner.Commands());

  const auto copy = host.paths.InstalledBinary();
  // The installer copies the executable that is running, which in this test is the test program
  // itself.
  EXPECT_EQ(platform::ReadFile(platform::ExecutablePath().value()).value(),
            platform::ReadFile(copy).value());
  struct stat st {};
  ASSERT_EQ(0, ::stat(copy.c_str(), &st));
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a stray special
  // bit would fail as well.
  EXPECT_EQ(0755u, st.st_mode & 07777);
  ASSERT_EQ(0, ::stat(host.paths.opt_dir.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_EQ(copy, std::filesystem::read_symlink(host.paths.bin_link));

  const auto unit = platform::ReadFile(host.paths.unit_file).value();
  EXPECT_EQ(kUnitFile, unit);
  // The equality above cannot notice an unintended edit of kUnitFile made together with the
  // installer's text; the fixed byte count can.
  EXPECT_EQ(375u, unit.size());
  ASSERT_EQ(0, ::stat(host.paths.unit_file.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// config.json as the panel writes its defaults, with `password`.
std::string ConfigText(const std::string& password) {
  // The password is inserted without escaping, which is enough for letters and digits. The text
  // ends at the brace, with no newline.
  return "{\n  \"port\": \"8080\",\n  \"address\": \"0.0.0.0\",\n  \"username\": \"admin\",\n"
         "  \"password\": \"" +
         password + "\"\n}";
}

// Returns the first password value, or an empty string when the key is absent or not followed by
// exactly a colon and one space. The value ends at the next quote, so an escaped quote would cut
// it short.
std::string PasswordIn(const std::string& config) {
  // The delimiter `re` is needed because the pattern itself contains )", which would end a plain
  // raw string.
  static const std::regex kPassword(R"re("password": "([^"]*)")re");
  std::smatch match;
  return std::regex_search(config, match, kPassword) ? match[1].str() : "";
}

TEST_F(InstallerTest, AFreshInstallWritesARandomPasswordOfItsOwnAndNeverPrintsIt) {
  // The service is started with config.json already there: the panel must
  // not come up with the built-in password first.
  std::string at_start;
  // The handler runs at the moment the service would be started and takes a copy of config.json as
  // the panel would find it. A missing file gives an empty string, which fails the comparison
  // below.
  runner.On({"systemctl", "start"}, [&](const FakeRunner::Call&) {
    at_start = platform::ReadFile(host.paths.ConfigFile()).value_or("");
    return FakeRunner::Answer{};
  });
  ASSERT_EQ(0, Run(cli::installServer));
  const std::string config = platform::ReadFile(host.paths.ConfigFile()).value();
  // Equal texts show that the file was complete before the start and was not rewritten afterwards.
  EXPECT_EQ(config, at_start);
  const std::string password = PasswordIn(config);
  // regex_match must cover the whole string, so an empty result from PasswordIn fails here, as do
  // 19 or 21 characters.
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{20}"))) << config;
  // Rebuilding the file around the password found in it checks all other bytes without knowing the
  // random part.
  EXPECT_EQ(ConfigText(password), config);
  EXPECT_EQ(0600u, testing::ModeOf(host.paths.ConfigFile()));
  EXPECT_EQ(std::string::npos, out.find(password)) << out;
  EXPECT_NE(database::InitialPassword(), password);

  // Another host: another password.
  TempDir other_dir;
  // The second host shares no folder or runner with the fixture. Run is tied to the fixture's
  // host, so the command is called directly and its output captured by hand.
  FakeRunner other_runner;
  platform::Host other = FakeHost(other_runner, other_dir.path());
  other.paths.opt_dir = other_dir.path() / "opt" / "tunlark";
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(0, cli::installServer(other));
  (void)::testing::internal::GetCapturedStdout();
  const std::string second = PasswordIn(platform::ReadFile(other.paths.ConfigFile()).value());
  EXPECT_TRUE(std::regex_match(second, std::regex("[A-Za-z0-9]{20}"))) << second;
  EXPECT_NE(password, second);
}

TEST_F(InstallerTest, AnExistingConfigIsKept) {
  std::filesystem::create_directories(host.paths.opt_dir);
  // Written compactly, unlike ConfigText, so even a rewrite with the same values would show up as
  // a difference.
  const std::string mine =
      R"({"port":"9443","address":"127.0.0.1","username":"ops","password":"x"})";
  ASSERT_TRUE(platform::WriteFile(host.paths.ConfigFile(), mine, 0600));
  ASSERT_EQ(0, Run(cli::installServer));
  EXPECT_EQ(mine, platform::ReadFile(host.paths.ConfigFile()).value());
  // The closing message takes the port and the login from the kept file, not from the defaults
  // 8080 and admin.
  EXPECT_NE(std::string::npos, out.find(":9443\n👤 Логин: ops\n")) << out;
}

TEST_F(InstallerTest, ReplacesAStaleLink) {
  // The link's target does not exist. A check that follows links would find nothing here, yet
  // creating a new link would still fail because the name is taken, so the old link itself must be
  // removed.
  std::filesystem::create_symlink("/nowhere", host.paths.bin_link);
  EXPECT_EQ(0, Run(cli::installServer));
  EXPECT_EQ(host.paths.InstalledBinary(), std::filesystem::read_symlink(host.paths.bin_link));
}

TEST_F(InstallerTest, AlreadyInstalledChangesNothing) {
  // The presence of this file is what marks an installation; its content is plainly no real unit
  // and does not matter.
  ASSERT_TRUE(platform::WriteFile(host.paths.unit_file, "mine", 0644));
  EXPECT_EQ(0, Run(cli::installServer));
  EXPECT_EQ(fmt::format("\n{}\n"
                        "║              TUNLARK Installer                               ║\n"
                        "{}\n\n"
                        "✅ TUNLARK уже установлен как служба!\n"
                        "\n"
                        "📋 Доступные команды:\n"
                        "   tunlark status    # Проверить статус\n"
                        "   tunlark restart   # Перезапустить\n"
                        "   tunlark stop      # Остановить\n"
                        "   tunlark delete    # Удалить\n"
                        "\n",
                        cli::kBoxTop, cli::kBoxBottom),
            out);
  // The early return comes before the WireGuard check, so not even `which wg` is run.
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ("mine", platform::ReadFile(host.paths.unit_file).value());
  EXPECT_FALSE(platform::Exists(host.paths.opt_dir));
}

// A unit path that is a link to nothing counts as not installed, so the installation goes ahead.
TEST_F(InstallerTest, DanglingUnitLinkIsNoInstallation) {
  std::filesystem::create_symlink(host.paths.opt_dir / "gone.service", host.paths.unit_file);
  EXPECT_EQ(0, Run(cli::installServer));
  EXPECT_EQ(std::string::npos, out.find("уже установлен как служба")) << out;
  // symlink_status does not follow links. The check passes only if the link was replaced by a
  // regular file, not if the unit was written through it to its target.
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(host.paths.unit_file)));
}

// A failed daemon-reload is passed over and the run goes on to the start step. A failed start
// gives status 1 but undoes nothing.
TEST_F(InstallerTest, AFailedStartLeavesTheInstallationInPlace) {
  runner.Fails({"systemctl", "start"}, 1, "Failed to connect to bus: Host is down\n");
  runner.Fails({"systemctl", "daemon-reload"});
  EXPECT_EQ(1, Run(cli::installServer));
  // The message carries the exit status alone; the bus error text from the tool is not part of it.
  EXPECT_TRUE(out.ends_with("🚀 Запуск tunlark...\n❌ Ошибка запуска: exit status 1\n")) << out;
  EXPECT_EQ(kUnitFile, platform::ReadFile(host.paths.unit_file).value());
  EXPECT_TRUE(platform::Exists(host.paths.InstalledBinary()));
  EXPECT_TRUE(platform::Exists(host.paths.bin_link));
}

TEST_F(InstallerTest, InstallsWireGuardFirstWhenMissing) {
  bool installed = false;
  // Both handlers share `installed` by reference: `which` fails until `apt install` has run and
  // succeeds from then on, as on a real machine.
  runner.On({"which", "wg"}, [&](const FakeRunner::Call&) {
    return installed ? FakeRunner::Answer{"/usr/bin/wg\n", std::nullopt}
                     : FakeRunner::Answer{"", Error(ErrorCode::kExitStatus, "exit status 1")};
  });
  runner.On({"apt", "install"}, [&](const FakeRunner::Call&) {
    installed = true;
    return FakeRunner::Answer{};
  });
  // The ID in this file selects the package manager; debian leads to apt.
  ASSERT_TRUE(platform::WriteFile(host.paths.os_release, "ID=debian\n", 0644));
  EXPECT_EQ(0, Run(cli::installServer));
  EXPECT_NE(std::string::npos,
            out.find("🔍 Проверка WireGuard...\n"
                     "⚠️  WireGuard не установлен. Устанавливаю...\n"
                     "📦 Установка для Debian/Ubuntu...\n"
                     "✅ WireGuard установлен\n"
                     "📁 Создание /opt/tunlark/...\n"))
      << out;
}

TEST_F(InstallerTest, StopsWhenWireGuardCannotBeInstalled) {
  // No answer ever turns this into a success, so the outcome rests on the distribution named in
  // the next file.
  runner.Fails({"which", "wg"});
  ASSERT_TRUE(platform::WriteFile(host.paths.os_release, "ID=gentoo\n", 0644));
  EXPECT_EQ(1, Run(cli::installServer));
  EXPECT_TRUE(
      out.ends_with("🔍 Проверка WireGuard...\n"
                    "⚠️  WireGuard не установлен. Устанавливаю...\n"
                    "❌ Не удалось установить WireGuard: дистрибутив gentoo не поддерживается\n"
                    "\n"
                    "Установите WireGuard вручную:\n"
                    "  apt install wireguard  # Debian/Ubuntu\n"
                    "  dnf install wireguard-tools  # Fedora\n"
                    "  yum install wireguard-tools  # CentOS\n"))
      << out;
  // Nothing is created before WireGuard is in place, so a later run starts afresh.
  EXPECT_FALSE(platform::Exists(host.paths.unit_file));
  EXPECT_FALSE(platform::Exists(host.paths.opt_dir));
}

TEST_F(InstallerTest, AnUnwritableCopyStopsBeforeTheUnitFile) {
  // A folder in the copy's place cannot be replaced by a file.
  std::filesystem::create_directories(host.paths.InstalledBinary());
  EXPECT_EQ(1, Run(cli::installServer));
  // The error names a rename: the copy is written under another name and then moved into place.
  EXPECT_TRUE(out.ends_with(
      fmt::format("📦 Копирование бинарника...\n❌ Ошибка записи: rename {}: is a directory\n",
                  host.paths.InstalledBinary().string())))
      << out;
  // The order matters because the unit file marks an installation. If it were written before the
  // failed copy, the next run would report the service as installed and stop.
  EXPECT_FALSE(platform::Exists(host.paths.unit_file));
}

TEST_F(InstallerTest, DeleteDeclinedChangesNothing) {
  ASSERT_TRUE(platform::WriteFile(host.paths.unit_file, "unit", 0644));
  // Declining is a normal outcome with status 0, not an error.
  EXPECT_EQ(0, Run(cli::deleteServer, "no\n"));
  // The prompt ends without a newline and the input is not echoed, so the reply text follows on
  // the same line.
  EXPECT_EQ(
      fmt::format(
          "\n{}\n"
          "║              TUNLARK - Удаление                              ║\n"
          "{}\n\n"
          "⚠️  Вы уверены? Все данные будут удалены! (yes/no): "
          "❌ Удаление отменено\n",
          cli::kBoxTop, cli::kBoxBottom),
      out);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(platform::Exists(host.paths.unit_file));
}

TEST_F(InstallerTest, DeleteRemovesEverythingEvenWhenSystemctlFails) {
  // One leading word covers stop, disable and daemon-reload alike, so each of the three fails.
  runner.Fails({"systemctl"}, 5, "Unit tunlark.service not loaded.\n");
  std::filesystem::create_directories(host.paths.opt_dir);
  for (const char* name : {"tunlark", "config.json", "db.json", "tunlark.pid"}) {
    ASSERT_TRUE(platform::WriteFile(host.paths.opt_dir / name, "x", 0600));
  }
  ASSERT_TRUE(platform::WriteFile(host.paths.unit_file, "unit", 0644));
  std::filesystem::create_symlink(host.paths.InstalledBinary(), host.paths.bin_link);

  // The prompt offers yes/no, but a plain y is accepted too.
  EXPECT_EQ(0, Run(cli::deleteServer, "y\n"));
  EXPECT_EQ(
      fmt::format(
          "\n{}\n"
          "║              TUNLARK - Удаление                              ║\n"
          "{}\n\n"
          "⚠️  Вы уверены? Все данные будут удалены! (yes/no): "
          "🛑 Остановка tunlark...\n"
          "🔄 Отключение автозапуска...\n"
          "🗑️  Удаление systemd service...\n"
          "🗑️  Удаление symlink...\n"
          "🗑️  Удаление /opt/tunlark...\n"
          "\n"
          "✅ Удаление завершено!\n"
          "\n",
          cli::kBoxTop, cli::kBoxBottom),
      out);
  // The service is stopped and disabled before its unit file goes; the reload then lets systemd
  // forget the unit.
  EXPECT_EQ((Commands{{"systemctl", "stop", "tunlark"},
                      {"systemctl", "disable", "tunlark"},
                      {"systemctl", "daemon-reload"}}),
            runner.Commands());
  EXPECT_FALSE(platform::Exists(host.paths.unit_file));
  EXPECT_FALSE(platform::Exists(host.paths.bin_link));
  EXPECT_FALSE(platform::Exists(host.paths.opt_dir));
  // Removal ends at opt_dir itself; the parent may hold other software and must stay.
  EXPECT_TRUE(platform::Exists(host.paths.opt_dir.parent_path()));
}

}  // namespace
}  // namespace tunlark::testing
