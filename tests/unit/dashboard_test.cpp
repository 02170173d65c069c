/*
 * Runs cli::handleNoArgs on a fake host in a temporary folder and compares the printed screen with
 * the expected one. Files in that folder choose the screen: the unit file decides whether the
 * service counts as installed, the PID file whether it counts as running. Show feeds the user's
 * answer, keeps the printed text in `out` and returns the status. Commands go to FakeRunner, so a
 * test can also tell how far an installation got.
 */
#include "cli/dashboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/console.h"
#include "console_io.h"
#include "fake_runner.h"
#include "platform/files.h"
#include "platform/probes.h"

namespace tunlark::testing {
namespace {

// Columns of a line made of ASCII and the one-column box characters.
size_t Columns(const std::string& line) {
  size_t columns = 0;
  for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
  return columns;
}

// The frame leaves 62 columns between its borders. "Version 1.0.0" takes 13 of them, and the other
// 49 are split into 24 on the left and 25 on the right.
TEST(CenteredBoxLine, CentresInTheBoxWidthWithTheOddSpaceOnTheRight) {
  static const struct {
    const char* text;
    int left;
    int right;
  } cases[] = {
      {"Version 1.0.0", 24, 25},
      {"Version 1.0.0  PID: 12345", 18, 19},
      {"Version 1.0.0  PID: 1", 20, 21},
      {"Version 1.0.0  PID: 4194304", 17, 18},
  };
  for (const auto& c : cases) {
    const std::string line = cli::CenteredBoxLine(c.text);
    EXPECT_EQ("║" + std::string(c.left, ' ') + c.text + std::string(c.right, ' ') + "║", line)
        << c.text;
    EXPECT_EQ(Columns(cli::kBoxTop), Columns(line)) << c.text;
  }
}

class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() : host(FakeHost(runner, dir.path())) {}

  int Show(const std::string& input = "") {
    StdinFrom stdin_from(input);
    ::testing::internal::CaptureStdout();
    int status = cli::handleNoArgs(host);
    out = ::testing::internal::GetCapturedStdout();
    return status;
  }
  // An empty unit file is enough, as the tests need it to exist and not to say anything.
  void Install() { ASSERT_TRUE(platform::WriteFile(host.paths.unit_file, "", 0644)); }

  static std::string Box(const std::string& version_line) {
    return fmt::format("\n{}\n{}\n{}\n{}\n\n", cli::kBoxTop, cli::kBoxTitle, version_line,
                       cli::kBoxBottom);
  }

  // `dir` and `runner` must stay above `host`: members are built in this order, and FakeHost
  // creates folders in the one and keeps a pointer to the other.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  std::string out;
};

const char* const kCommands =
    "\n"
    "📋 Доступные команды:\n"
    "   tunlark status    # Статус\n"
    "   tunlark restart   # Перезапустить\n"
    "   tunlark stop      # Остановить\n"
    "   tunlark delete    # Удалить\n"
    "\n"
    "📚 Справка: tunlark help\n"
    "\n";

TEST_F(DashboardTest, InstalledAndRunning) {
  Install();
  // The test's own process number belongs to a process that is surely alive, so the service counts
  // as running.
  ASSERT_TRUE(platform::WriteFile(host.paths.PidFile(), std::to_string(::getpid()), 0644));
  EXPECT_EQ(0, Show());
  std::string address = platform::GetLocalIP();
  // The address depends on the machine that runs the test, so the expected one is worked out here,
  // with the server endpoint in place of a loopback address.
  if (address == "127.0.0.1") address = platform::GetServerEndpoint(host);
  EXPECT_EQ(Box(cli::CenteredBoxLine(fmt::format("Version 1.0.0  PID: {}", ::getpid()))) +
                "✅ Сервис установлен и работает\n" +
                fmt::format("🌐 Веб-панель: http://{}:8080\n", address) + "👤 Логин: admin\n" +
                kCommands,
            out);
  // The test wrote no configuration, so showing the dashboard has created it.
  EXPECT_TRUE(platform::Exists(host.paths.ConfigFile()));
}

TEST_F(DashboardTest, InstalledButStopped) {
  Install();
  // Linux keeps process numbers far below this one, so no live process can match it.
  ASSERT_TRUE(platform::WriteFile(host.paths.PidFile(), "999999999", 0644));
  EXPECT_EQ(0, Show());
  EXPECT_EQ(Box("║                        Version 1.0.0                         ║") +
                "⚠️  Сервис установлен, но не запущен\n"
                "\n"
                "Запустить: tunlark start\n" +
                kCommands,
            out);
}

TEST_F(DashboardTest, RunningWithoutAConfigurationLeavesOutAddressAndLogin) {
  Install();
  ASSERT_TRUE(platform::WriteFile(host.paths.PidFile(), std::to_string(::getpid()), 0644));
  // A folder where the file should be: nothing can be read.
  std::filesystem::create_directories(host.paths.ConfigFile());
  EXPECT_EQ(0, Show());
  EXPECT_EQ(Box(cli::CenteredBoxLine(fmt::format("Version 1.0.0  PID: {}", ::getpid()))) +
                "✅ Сервис установлен и работает\n" + kCommands,
            out);
}

TEST_F(DashboardTest, NotInstalledAndDeclined) {
  // None of these has a y in its first word, and the last is input that ends at once; each must
  // count as a refusal.
  for (const char* answer : {"no\n", "да\n", "\n", ""}) {
    EXPECT_EQ(0, Show(answer)) << answer;
    EXPECT_EQ(Box(cli::kBoxVersion) +
                  "❌ TUNLARK не установлен\n"
                  "\n"
                  "📥 Установить в систему? (yes/no): \n"
                  "Установка отменена. Установить позже:\n" +
                  fmt::format("   sudo {} install\n", platform::ExecutablePath().value()) + "\n",
              out)
        << answer;
  }
  // A refusal must leave the host alone: no command is run and no configuration written.
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(platform::Exists(host.paths.ConfigFile()));
}

TEST_F(DashboardTest, DanglingUnitLinkCountsAsNotInstalled) {
  // The link itself exists but its target does not, so the check has to follow the link to find
  // nothing.
  std::filesystem::create_symlink(dir.path() / "nowhere", host.paths.unit_file);
  EXPECT_EQ(0, Show("no\n"));
  EXPECT_TRUE(out.starts_with(Box(cli::kBoxVersion) + "❌ TUNLARK не установлен\n")) << out;
}

TEST_F(DashboardTest, NotInstalledAndAcceptedRunsTheInstaller) {
  // The installer stops at its first step here: no WireGuard, unknown system.
  runner.Fails({"which", "wg"});
  EXPECT_EQ(1, Show("  Yes \n"));
  EXPECT_NE(std::string::npos, out.find("📥 Установить в систему? (yes/no): \n" + cli::kBoxTop +
                                        "\n║              TUNLARK Installer"));
  EXPECT_NE(std::string::npos,
            out.find("❌ Не удалось установить WireGuard: не удалось определить дистрибутив\n"));
  // The list is compared as a whole, so any command run after the failed `which wg` would show up
  // here.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"which", "wg"}}), runner.Commands());
}

}  // namespace
}  // namespace tunlark::testing
