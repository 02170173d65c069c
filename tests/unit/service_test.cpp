/*
 * Tests the start, stop, restart and status commands against a temporary directory, a fake command
 * runner and a PID file. A test scripts how systemctl answers, writes a PID into the file, calls
 * the command through Run and compares the exit status, the exact printed text and the commands
 * the runner recorded. When systemd cannot be used, the commands fall back to the PID file and
 * real signals, so those tests start a real `sleep` process to receive them. Start-up reached
 * through the fallback ends early because the lookup of wg is made to fail.
 */
#include "cli/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_runner.h"
#include "platform/files.h"
#include "platform/pidfile.h"
#include "platform/text.h"

namespace tunlark::testing {
namespace {

using platform::Capture;

// No process has this PID: it is above the kernel's limit.
constexpr int kGonePID = 999999999;

// Scripted as systemctl's output together with exit status 1, this text sends start, stop and
// restart down the fallback path.
const char* const kBusDown =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down\n";

// A `sleep` started for the test and reaped by its own thread, so that it
// vanishes as soon as it ends.
class SleepingChild {
 public:
  // The shell writes its own PID and then replaces itself by exec, which keeps the PID, so the
  // file names the `sleep` itself. The path is captured by value because the thread goes on after
  // this constructor has returned.
  explicit SleepingChild(const std::filesystem::path& dir) {
    const auto pid_file = dir / "child.pid";
    thread_ = std::thread([pid_file] {
      platform::ProcessRunner runner;
      (void)runner.Run(
          {"sh", "-c", fmt::format("echo $$ > '{}'; exec sleep 60", pid_file.string())},
          Capture::kNone);
    });
    // Waits up to 500 × 10 ms, or 5 seconds. A file that is missing, or created but still empty,
    // leaves pid_ at 0 and the loop tries again. Tests check pid() before using it, since 0 means
    // the child never reported.
    for (int i = 0; i < 500 && pid_ <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (auto text = platform::ReadFile(pid_file)) {
        pid_ = static_cast<int>(platform::ParseInt64(platform::Trim(*text)).value_or(0));
      }
    }
  }
  ~SleepingChild() {
    // The kill must come before the join: Run returns only when the child ends, so joining first
    // could wait out the 60 seconds. A child that a test has already stopped is skipped.
    if (pid_ > 0 && platform::processExists(pid_)) ::kill(pid_, SIGKILL);
    thread_.join();
  }
  int pid() const { return pid_; }

 private:
  std::thread thread_;
  int pid_ = 0;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : host(FakeHost(runner, dir.path())) {
    // The panel's start-up, reached through the fallback, stops at once.
    runner.Fails({"which", "wg"});
  }

  // A failed ASSERT here marks the test as failed but returns only from this helper, so the
  // calling test carries on.
  void WritePID(const std::string& text) {
    ASSERT_TRUE(platform::WriteFile(host.paths.PidFile(), text, 0644));
  }

  // Runs `command`, returning its exit status and keeping what it printed.
  int Run(int (*command)(platform::Host&)) {
    ::testing::internal::CaptureStdout();
    int status = command(host);
    out = ::testing::internal::GetCapturedStdout();
    return status;
  }

  // The order matters: members are built in the order of declaration, and host is built from
  // runner and dir, so both have to stand before it.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  LogCapture log;
  std::string out;
};

// Surrounding spaces and a plus sign are accepted, so " 42\n" gives 42 and "+7" gives 7. Trailing
// text as in "12 34" is refused, and so is 99999999999, which is above the 2147483647 that a
// 32-bit int can hold and must not be cut down to some other PID.
TEST_F(ServiceTest, ReadPIDFileAcceptsOnlyPositiveNumbers) {
  static const struct {
    const char* content;
    int pid;  // 0: an error
  } cases[] = {
      {"1234", 1234}, {" 42\n", 42}, {"+7", 7},    {"0", 0},           {"-5", 0},
      {"abc", 0},     {"", 0},       {"12 34", 0}, {"99999999999", 0},
  };
  for (const auto& c : cases) {
    WritePID(c.content);
    auto pid = cli::readPIDFile(host.paths);
    if (c.pid == 0) {
      EXPECT_FALSE(pid) << c.content;
    } else {
      ASSERT_TRUE(pid) << c.content;
      EXPECT_EQ(c.pid, *pid) << c.content;
    }
  }
  // A missing file is an error just like bad content.
  ASSERT_TRUE(platform::RemoveFile(host.paths.PidFile()));
  EXPECT_FALSE(cli::readPIDFile(host.paths));
}

TEST_F(ServiceTest, IsRunningWhenThePIDIsAlive) {
  EXPECT_FALSE(cli::isRunning(host.paths));
  // The test's own PID is certain to be alive for as long as the test runs.
  WritePID(std::to_string(::getpid()));
  EXPECT_TRUE(cli::isRunning(host.paths));
  WritePID(std::to_string(kGonePID));
  EXPECT_FALSE(cli::isRunning(host.paths));
}

TEST_F(ServiceTest, StartRefusesWhileRunningWithoutAskingSystemd) {
  WritePID(std::to_string(::getpid()));
  EXPECT_EQ(1, Run(cli::startServer));
  EXPECT_EQ("❌ Сервер уже запущен!\n", out);
  // No recorded call shows that the check of the PID file comes before systemctl is tried.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(ServiceTest, StartThroughSystemd) {
  EXPECT_EQ(0, Run(cli::startServer));
  EXPECT_EQ(
      "🚀 Запуск TUNLARK...\n"
      "✅ Сервер запущен как служба\n"
      "📋 Проверить статус: tunlark status\n"
      "📋 Просмотр логов: journalctl -u tunlark -f\n",
      out);
  ASSERT_EQ(1u, runner.calls.size());
  EXPECT_EQ((std::vector<std::string>{"systemctl", "start", "tunlark"}), runner.calls[0].argv);
  // The output has to be captured, because start reads it to tell a missing unit or bus from an
  // ordinary failure, and prints it in the latter case.
  EXPECT_EQ(Capture::kCombined, runner.calls[0].capture);
}

TEST_F(ServiceTest, StartFallsBackToServingOnlyWhenSystemdCannotBeUsed) {
  static const struct {
    const char* name;
    const char* output;
    bool missing;  // no systemctl on the search path
    bool fallback;
  } cases[] = {
      {"bus down", kBusDown, false, true},
      {"unit not found", "Unit tunlark.service not found.\n", false, true},
      {"no systemctl", "", true, true},
      {"ordinary failure", "Job for tunlark.service failed.\n", false, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own runner, so scripted failures do not carry over and the call counts
    // below start from zero.
    FakeRunner fresh;
    fresh.Fails({"which", "wg"});
    host.runner = &fresh;
    if (c.missing) {
      fresh.Missing({"systemctl"});
    } else {
      fresh.Fails({"systemctl"}, 1, c.output);
    }
    // Both branches end with status 1, from the failed wg lookup after a fallback and from
    // systemctl otherwise. Only the printed text and the number of calls tell them apart.
    EXPECT_EQ(1, Run(cli::startServer)) << c.name;
    if (c.fallback) {
      EXPECT_EQ(
          "🚀 Запуск TUNLARK...\n⚠️  Служба не найдена, запускаю напрямую...\n",
          out)
          << c.name;
      // The panel's own start-up ran (and stopped for want of wg).
      EXPECT_EQ(2u, fresh.calls.size()) << c.name;
    } else {
      // The output already ends with a newline and the message adds another, so an empty line
      // follows it.
      EXPECT_EQ(fmt::format("🚀 Запуск TUNLARK...\n❌ Ошибка запуска: exit status 1\n{}\n", c.output),
                out)
          << c.name;
      // One call is systemctl alone; the fallback cases above count two, systemctl and then the wg
      // lookup.
      EXPECT_EQ(1u, fresh.calls.size()) << c.name;
    }
  }
}

TEST_F(ServiceTest, StopAndRestartThroughSystemd) {
  EXPECT_EQ(0, Run(cli::stopServer));
  EXPECT_EQ("🛑 Остановка сервера...\n✅ Сервер остановлен\n",
            out);
  EXPECT_EQ(0, Run(cli::restartServer));
  EXPECT_EQ("🔄 Перезапуск сервера...\n✅ Сервер перезапущен\n", out);
  // Both commands share one runner, so the list also proves their order and that a restart through
  // systemd is a single call, not a stop and a start.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"systemctl", "stop", "tunlark"},
                                                   {"systemctl", "restart", "tunlark"}}),
            runner.Commands());
}

TEST_F(ServiceTest, StopAndRestartReportOrdinaryFailuresWithoutThePIDFile) {
  // "not found" in the output is a reason to fall back only for start.
  runner.Fails({"systemctl"}, 5, "Unit tunlark.service not found.\n");
  // The file names the test process itself, so a wrong turn into the fallback would signal the
  // running test.
  WritePID(std::to_string(::getpid()));
  EXPECT_EQ(1, Run(cli::stopServer));
  EXPECT_EQ(
      "🛑 Остановка сервера...\n❌ Ошибка остановки: exit status 5\n",
      out);
  EXPECT_EQ(1, Run(cli::restartServer));
  EXPECT_EQ("🔄 Перезапуск сервера...\n❌ Ошибка перезапуска: exit status 5\n", out);
  // One systemctl call for each command: the failed restart does not go on to a start.
  EXPECT_EQ(2u, runner.calls.size());
}

// The text "zero" is not a number, so it is treated like a missing file. 999999999 is read as a
// valid PID and fails only later, when the process turns out not to exist, which gives the other
// message.
TEST_F(ServiceTest, FallbackStopWithoutALivePanel) {
  static const struct {
    const char* pid_file;  // nullptr: none
    const char* message;
  } cases[] = {
      {nullptr, "❌ Сервер не запущен или PID файл не найден\n"},
      {"zero", "❌ Сервер не запущен или PID файл не найден\n"},
      {"999999999", "❌ Ошибка остановки сервера: os: process already finished\n"},
  };
  // A missing systemctl and an unreachable bus must lead to the same result.
  for (bool missing_tool : {false, true}) {
    for (const auto& c : cases) {
      FakeRunner fresh;
      host.runner = &fresh;
      if (missing_tool) {
        fresh.Missing({"systemctl"});
      } else {
        fresh.Fails({"systemctl"}, 1, kBusDown);
      }
      (void)platform::RemoveFile(host.paths.PidFile());
      // The file left by the previous case has just been removed, so a null entry means there is
      // none at all.
      if (c.pid_file) WritePID(c.pid_file);
      EXPECT_EQ(1, Run(cli::stopServer)) << c.message;
      EXPECT_EQ(std::string("🛑 Остановка сервера...\n") + c.message, out);
      EXPECT_EQ(1, Run(cli::restartServer)) << c.message;
      // The panel is not started when the old one could not be stopped.
      EXPECT_EQ(std::string("🔄 Перезапуск сервера...\n") + c.message, out);
      EXPECT_EQ((std::vector<std::vector<std::string>>{{"systemctl", "stop", "tunlark"},
                                                       {"systemctl", "restart", "tunlark"}}),
                fresh.Commands());
    }
  }
}

TEST_F(ServiceTest, FallbackStopSignalsTheRecordedProcess) {
  runner.Fails({"systemctl"}, 1, kBusDown);
  SleepingChild child(dir.path());
  ASSERT_GT(child.pid(), 0);
  WritePID(std::to_string(child.pid()));
  EXPECT_EQ(0, Run(cli::stopServer));
  EXPECT_EQ("🛑 Остановка сервера...\n✅ Сервер остановлен\n",
            out);
  // Stop delivers a signal, and the process disappears only after it has died and its thread has
  // reaped it. The test allows up to 300 × 10 ms, or 3 seconds.
  for (int i = 0; i < 300 && platform::processExists(child.pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(platform::processExists(child.pid()));
  // The file stays for the next start's guard.
  EXPECT_TRUE(platform::Exists(host.paths.PidFile()));
}

TEST_F(ServiceTest, FallbackRestartWaitsForTheOldPanelBeforeStarting) {
  runner.Fails({"systemctl"}, 1, kBusDown);
  // The old panel takes a moment to go.
  SleepingChild child(dir.path());
  ASSERT_GT(child.pid(), 0);
  // A stopped process leaves signals other than SIGKILL pending until SIGCONT arrives, so the
  // child outlives the request to end by about half a second.
  ASSERT_EQ(0, ::kill(child.pid(), SIGSTOP));
  WritePID(std::to_string(child.pid()));
  // The wake-up needs a thread of its own because restart blocks the test's thread while it waits
  // for the child.
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(child.pid(), SIGCONT);
  });
  // The stop succeeds; the status 1 comes from the start that follows, which ends at the wg
  // lookup.
  EXPECT_EQ(1, Run(cli::restartServer));
  resume.join();
  EXPECT_EQ(
      "🔄 Перезапуск сервера...\n"
      "✅ Сервер остановлен\n"
      "🚀 Запуск TUNLARK...\n"
      "⚠️  Служба не найдена, запускаю напрямую...\n",
      out);
  // Entry 0 is the failed restart. After stopping the old process the command takes the ordinary
  // start path, which asks systemctl again before falling back.
  EXPECT_EQ((std::vector<std::string>{"systemctl", "start", "tunlark"}), runner.Commands()[1]);
}

TEST_F(ServiceTest, StatusOfARunningPanel) {
  WritePID(std::to_string(::getpid()) + "\n");
  EXPECT_EQ(0, Run(cli::showStatus));
  EXPECT_EQ(fmt::format("✅ Сервер работает (PID: {})\n"
                        "🌐 Веб-интерфейс: http://0.0.0.0:8080\n"
                        "👤 Логин: admin\n",
                        ::getpid()),
            out);
  // The configuration is created with its defaults when missing.
  EXPECT_TRUE(platform::Exists(host.paths.ConfigFile()));
  // Status is decided from the PID file alone, without asking systemctl.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(ServiceTest, StatusLeavesOutAnUnreadableConfiguration) {
  WritePID(std::to_string(::getpid()));
  // With broken JSON the running state is still reported with status 0, and just the address and
  // login lines are dropped.
  ASSERT_TRUE(platform::WriteFile(host.paths.ConfigFile(), "{not json", 0600));
  EXPECT_EQ(0, Run(cli::showStatus));
  EXPECT_EQ(fmt::format("✅ Сервер работает (PID: {})\n", ::getpid()), out);
}

TEST_F(ServiceTest, StatusOfAPanelThatIsNotRunning) {
  // Unreadable, non-positive and dead PIDs all give the same message and status 1.
  for (const char* content : {"", "abc", "0", "-1", "999999999"}) {
    WritePID(content);
    EXPECT_EQ(1, Run(cli::showStatus)) << content;
    EXPECT_EQ("❌ Сервер не запущен\n", out) << content;
  }
}

}  // namespace
}  // namespace tunlark::testing
