/*
 * Checks how cli::installWireGuard turns os-release text into package manager commands and then
 * confirms the result with `which wg`. The tests put an os-release file in a temporary directory,
 * run the installer against a fake host, and compare the returned status, the captured stdout and
 * the commands the fake runner recorded. No real package manager is started. A scripted failure
 * has to be set on the runner before the install it should affect.
 */
#include "cli/wginstall.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "platform/files.h"

namespace tunlark::testing {
namespace {

using Commands = std::vector<std::vector<std::string>>;
using platform::Capture;

class WireGuardInstallTest : public ::testing::Test {
 protected:
  WireGuardInstallTest() : host(FakeHost(runner, dir.path())) {}

  // Each call overwrites the os-release file and out, so a test can install several times in a
  // row. Capturing starts after the file is written, which leaves only the installer's own output
  // in out.
  Status Install(const std::string& os_release) {
    EXPECT_TRUE(platform::WriteFile(host.paths.os_release, os_release, 0644));
    ::testing::internal::CaptureStdout();
    auto status = cli::installWireGuard(host);
    out = ::testing::internal::GetCapturedStdout();
    return status;
  }

  // dir and runner must stay above host: members are initialised in declaration order, and host is
  // built from both.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  std::string out;
};

// The last case holds two ID lines and expects pacman for manjaro, so the first ID decides. Quoted
// and bare values both match, as does an ID line with no final newline.
TEST_F(WireGuardInstallTest, EachDistributionRunsItsPackageManager) {
  static const struct {
    const char* os_release;
    const char* line;
    Commands commands;
  } cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=\"ubuntu\"\nID_LIKE=debian\n",
       "📦 Установка для Debian/Ubuntu...\n",
       {{"apt", "update", "-qq"}, {"apt", "install", "-y", "wireguard", "wireguard-tools"}}},
      {"ID=debian\n",
       "📦 Установка для Debian/Ubuntu...\n",
       {{"apt", "update", "-qq"}, {"apt", "install", "-y", "wireguard", "wireguard-tools"}}},
      {"ID=\"centos\"\n",
       "📦 Установка для RHEL/CentOS...\n",
       {{"yum", "install", "-y", "epel-release"}, {"yum", "install", "-y", "wireguard-tools"}}},
      {"VERSION_ID=\"9.3\"\nID=\"rhel\"",
       "📦 Установка для RHEL/CentOS...\n",
       {{"yum", "install", "-y", "epel-release"}, {"yum", "install", "-y", "wireguard-tools"}}},
      {"ID=fedora\n", "📦 Установка для Fedora...\n", {{"dnf", "install", "-y", "wireguard-tools"}}},
      {"ID=arch\n",
       "📦 Установка для Arch Linux...\n",
       {{"pacman", "-Sy", "--noconfirm", "wireguard-tools"}}},
      {"ID=manjaro\nID=debian\n",
       "📦 Установка для Arch Linux...\n",
       {{"pacman", "-Sy", "--noconfirm", "wireguard-tools"}}},
  };
  for (const auto& c : cases) {
    // A new runner for each case keeps the recorded calls apart; a shared one would still hold the
    // commands of earlier cases.
    FakeRunner fresh;
    host.runner = &fresh;
    EXPECT_TRUE(Install(c.os_release)) << c.os_release;
    EXPECT_EQ(c.line, out) << c.os_release;
    Commands expected = c.commands;
    expected.push_back({"which", "wg"});
    EXPECT_EQ(expected, fresh.Commands()) << c.os_release;
    // Only the last package command's output is kept, for its error.
    for (size_t i = 0; i + 1 < c.commands.size(); ++i) {
      // With Debian's two commands this checks call 0, and the check after the loop covers call 1.
      // Fedora has one command, so the loop body does not run.
      EXPECT_EQ(Capture::kNone, fresh.calls[i].capture) << c.os_release;
    }
    EXPECT_EQ(Capture::kCombined, fresh.calls[c.commands.size() - 1].capture) << c.os_release;
  }
}

// The ID must match exactly: ID_LIKE is no fallback, case counts, and a carriage return, single
// quotes or a leading space stay in the value. With no ID line the name is empty, hence the two
// spaces in that message.
TEST_F(WireGuardInstallTest, UnknownDistributionsRunNothing) {
  static const struct {
    const char* os_release;
    const char* error;
  } cases[] = {
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "дистрибутив linuxmint не поддерживается"},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n",
       "дистрибутив opensuse-leap не поддерживается"},
      {"NAME=Ubuntu\r\nID=ubuntu\r\n", "дистрибутив ubuntu\r не поддерживается"},
      {"NAME=Debian\nVERSION_ID=\"12\"\n", "дистрибутив  не поддерживается"},
      {"ID=Ubuntu\n", "дистрибутив Ubuntu не поддерживается"},
      {"ID='debian'\n", "дистрибутив 'debian' не поддерживается"},
      {"ID= debian\n", "дистрибутив  debian не поддерживается"},
      {" ID=debian\n", "дистрибутив  не поддерживается"},
  };
  for (const auto& c : cases) {
    auto status = Install(c.os_release);
    ASSERT_FALSE(status) << c.os_release;
    EXPECT_EQ(c.error, status.error().message) << c.os_release;
    EXPECT_EQ("", out) << c.os_release;
  }
  // The cases share the fixture's runner, so one check at the end covers them together.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(WireGuardInstallTest, UnreadableOsRelease) {
  // Called directly because Install would create the os-release file that has to be absent here.
  auto status = cli::installWireGuard(host);
  ASSERT_FALSE(status);
  EXPECT_EQ("не удалось определить дистрибутив", status.error().message);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(WireGuardInstallTest, OnlyTheLastPackageCommandDecides) {
  // epel-release fails with status 1, yet the install succeeds because the command after it does.
  runner.Fails({"yum", "install", "-y", "epel-release"}, 1, "No package epel-release\n");
  EXPECT_TRUE(Install("ID=centos\n"));

  // Both yum commands now fail, and the error carries the output of the second one only.
  runner.Fails({"yum", "install", "-y", "wireguard-tools"}, 1, "Error: Unable to find a match\n");
  auto status = Install("ID=centos\n");
  ASSERT_FALSE(status);
  EXPECT_EQ("ошибка установки: exit status 1, output: Error: Unable to find a match\n",
            status.error().message);
  // The progress line is printed before the commands run, so it appears even when they fail.
  EXPECT_EQ("📦 Установка для RHEL/CentOS...\n", out);

  // A program that cannot be started produces no output, so the message ends right after "output:
  // ".
  runner.Missing({"dnf"});
  status = Install("ID=fedora\n");
  ASSERT_FALSE(status);
  EXPECT_EQ("ошибка установки: exec: \"dnf\": executable file not found in $PATH, output: ",
            status.error().message);
}

TEST_F(WireGuardInstallTest, ToolsStillMissingAfterwards) {
  // The package commands succeed here, so the error comes from the final check alone.
  runner.Fails({"which", "wg"});
  auto status = Install("ID=debian\n");
  ASSERT_FALSE(status);
  EXPECT_EQ("WireGuard не найден после установки", status.error().message);
  EXPECT_EQ((Commands{{"apt", "update", "-qq"},
                      {"apt", "install", "-y", "wireguard", "wireguard-tools"},
                      {"which", "wg"}}),
            runner.Commands());
}

}  // namespace
}  // namespace tunlark::testing
