/*
 * Checks the guard that ends an earlier instance named in a PID file, and the writing and removal
 * of that file. Real child processes receive the signals, while commands go to a fake runner that
 * records them. Each child runs under a chosen name, because the guard tells its own kind from
 * strangers by the name of the process. Tests compare the log lines, whether the file remains and
 * whether the process lives.
 */
#include "platform/pidfile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_runner.h"
#include "platform/files.h"
#include "platform/text.h"

namespace tunlark::testing {
namespace {

using platform::CheckAndKillOldProcess;
using platform::processExists;

// A real process started for the test, reaped by the thread that waits for
// it, so that it vanishes as soon as it ends. Its PID comes from the shell
// before it execs into `argv0` (a name of our choosing).
class Child {
 public:
  // The setup text goes in front of the script, so it must end with its own semicolon.
  Child(const std::filesystem::path& dir, const std::string& argv0, const std::string& setup = "")
      : pid_file_(dir / "child.pid") {
    // exec keeps the PID, so the number written by the shell stays right for the sleep that
    // replaces it. The -a option is a bash feature, which is why plain sh won't do.
    std::string script =
        fmt::format("{}echo $$ > '{}'; exec -a {} sleep 60", setup, pid_file_.string(), argv0);
    // Run returns only when the child has ended, so it needs a thread of its own. The script is
    // captured by value because the constructor's local is gone before the thread ends.
    thread_ = std::thread([script] {
      platform::ProcessRunner runner;
      (void)runner.Run({"bash", "-c", script}, platform::Capture::kNone);
    });
    // Waits for 500 × 10 ms, about 5 s, at most. After that the PID may still be -1, so the tests
    // check it before they use it.
    for (int i = 0; i < 500 && !Ready(argv0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Child() {
    // The check for a positive PID matters: kill with -1 would signal every process the user may
    // reach. The kill comes before the join, which would otherwise wait for the sleep of 60 s to
    // end.
    if (pid_ > 0 && processExists(pid_)) ::kill(pid_, SIGKILL);
    thread_.join();
  }
  int pid() const { return pid_; }
  // Waits until the process has ended and been reaped.
  bool Gone() {
    // A killed process still exists until the thread has reaped it, so it gets up to 3 s to
    // disappear.
    for (int i = 0; i < 300 && processExists(pid_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !processExists(pid_);
  }

 private:
  // The shell has written its PID and become `argv0`.
  bool Ready(const std::string& argv0) {
    // The PID is read once and then kept. The file may still be missing or empty at first, and
    // both just mean another round.
    if (pid_ <= 0) {
      auto text = platform::ReadFile(pid_file_);
      if (!text) return false;
      auto value = platform::ParseInt64(platform::Trim(*text));
      if (!value) return false;
      pid_ = static_cast<int>(*value);
    }
    auto cmdline = platform::ReadFile(fmt::format("/proc/{}/cmdline", pid_));
    // Arguments in cmdline end with a NUL, so adding one compares the whole name. Until the exec
    // the name is still "bash", and a guard that looked that early would see the wrong program.
    return cmdline && cmdline->starts_with(argv0 + '\0');
  }

  std::filesystem::path pid_file_;
  std::thread thread_;
  int pid_ = -1;
};

// A PID that was just in use and is now free.
int DeadPID() {
  // Run waits for the shell to end, so the PID it printed belongs to no process when this returns.
  platform::ProcessRunner runner;
  auto run = runner.Run({"sh", "-c", "echo $$"}, platform::Capture::kStdout);
  return static_cast<int>(*platform::ParseInt64(platform::Trim(run.output)));
}

class PidGuard : public ::testing::Test {
 protected:
  PidGuard() : host_(FakeHost(runner_, dir_.path())) {
    // The guard's one-second wait, for real, so that a stopped process is
    // gone when it is looked at again.
    runner_.On({"sleep"}, [](const FakeRunner::Call&) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return FakeRunner::Answer{};
    });
  }
  // ASSERT_TRUE leaves only this helper, not the test that called it, though the test is still
  // marked as failed.
  void WritePid(const std::string& text) {
    ASSERT_TRUE(platform::WriteFile(host_.paths.PidFile(), text, 0644));
  }
  bool PidFileExists() { return platform::Exists(host_.paths.PidFile()); }

  TempDir dir_;
  FakeRunner runner_;
  platform::Host host_;
  LogCapture log_;
};

TEST_F(PidGuard, NoFileIsSilent) {
  EXPECT_TRUE(CheckAndKillOldProcess(host_));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(PidGuard, StaleFilesAreDeletedWithoutSignals) {
  // The rows mix unreadable numbers with PIDs that must get no signal. The program's own PID would
  // end the program itself, and to kill, 0 means the whole process group and -1 every process
  // within reach. The first row with a dead PID ends in a line break, which must not count as an
  // error.
  int dead = DeadPID();
  // clang-format off
  const struct {
    std::string content;
    std::string line;
  } cases[] = {
      {"abc", "⚠️  Некорректный PID в файле: parsing \"abc\": invalid syntax"},
      {"", "⚠️  Некорректный PID в файле: parsing \"\": invalid syntax"},
      {"99999999999999999999", "⚠️  Некорректный PID в файле: parsing \"99999999999999999999\": value out of range"},
      {fmt::format("{}\n", dead), "📝 Старый процесс не найден, очищаю PID файл"},
      {fmt::format("{}", ::getpid()), "📝 Старый процесс не найден, очищаю PID файл"},
      {"0", "📝 Старый процесс не найден, очищаю PID файл"},
      {"-1", "📝 Старый процесс не найден, очищаю PID файл"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new capture for every row, so the comparison sees the line of that row alone.
    LogCapture log;
    WritePid(c.content);
    EXPECT_TRUE(CheckAndKillOldProcess(host_)) << c.content;
    EXPECT_EQ(std::vector<std::string>{c.line}, log.Lines()) << c.content;
    EXPECT_FALSE(PidFileExists()) << c.content;
  }
  // No sleep was requested, so the guard never got as far as waiting for a process to end.
  EXPECT_TRUE(runner_.calls.empty());
}

TEST(ParsePID, SignsWithoutDigitsAreSyntaxErrorsAndOnlyTooLargeNumbersAreOutOfRange) {
  // Form is judged before size: the long negative number is well formed and therefore out of
  // range. The limit is that of a 32-bit int, as 2147483648 is one more than the largest.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"-", "parsing \"-\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"1-2", "parsing \"1-2\": invalid syntax"},
      {"--5", "parsing \"--5\": invalid syntax"},
      {"+-5", "parsing \"+-5\": invalid syntax"},
      {"-99999999999999999999", "parsing \"-99999999999999999999\": value out of range"},
      {"+2147483648", "parsing \"+2147483648\": value out of range"},
  };
  for (const auto& c : cases) {
    auto pid = platform::ParsePID(c.text);
    ASSERT_FALSE(pid) << c.text;
    EXPECT_EQ(c.message, pid.error().message) << c.text;
  }
  // Spaces around the number and a leading plus are accepted.
  EXPECT_EQ(42, platform::ParsePID(" +42\n").value_or(0));
}

TEST_F(PidGuard, UnreadableFileIsKept) {
  // A folder in place of the file: it exists, but cannot be read as one.
  std::filesystem::create_directory(host_.paths.PidFile());
  // The start may go on although the file could not be read. The file stays, since its content is
  // unknown.
  EXPECT_TRUE(CheckAndKillOldProcess(host_));
  ASSERT_EQ(1u, log_.Lines().size());
  EXPECT_TRUE(log_.Lines()[0].starts_with(
      "⚠️  Не удалось прочитать PID файл: read "))
      << log_.Lines()[0];
  EXPECT_TRUE(PidFileExists());
}

TEST_F(PidGuard, AnotherProgramIsLeftAlone) {
  // The name "sleep" has nothing to do with the program, as when the system has given an old PID
  // to someone else.
  Child other(dir_.path(), "sleep");
  ASSERT_GT(other.pid(), 0);
  WritePid(fmt::format("{}\n", other.pid()));
  EXPECT_TRUE(CheckAndKillOldProcess(host_));
  // clang-format off
  EXPECT_EQ(std::vector<std::string>{"⚠️  PID принадлежит другому процессу, очищаю файл"}, log_.Lines());
  // clang-format on
  EXPECT_FALSE(PidFileExists());
  // Clearing the file is not enough; the stranger must still be running.
  EXPECT_TRUE(processExists(other.pid()));
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(PidGuard, OlderInstanceEndsOnSigterm) {
  Child old(dir_.path(), "tunlark-old");
  ASSERT_GT(old.pid(), 0);
  WritePid(fmt::format("{}", old.pid()));
  EXPECT_TRUE(CheckAndKillOldProcess(host_));
  EXPECT_EQ((std::vector<std::string>{
                fmt::format("🔄 Обнаружена запущенная версия (PID: {}), завершаю...", old.pid()),
                "✅ Старый процесс завершен"}),
            log_.Lines());
  // A single wait of one second: the process was gone at the next look, so no second step was
  // needed.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"sleep", "1"}}), runner_.Commands());
  EXPECT_FALSE(PidFileExists());
  EXPECT_TRUE(old.Gone());
}

TEST_F(PidGuard, OlderInstanceIgnoringSigtermIsKilled) {
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as well. SIGKILL
  // can't be ignored and ends it.
  Child old(dir_.path(), "tunlark-stubborn", "trap '' TERM; ");
  ASSERT_GT(old.pid(), 0);
  WritePid(fmt::format("{}", old.pid()));
  EXPECT_TRUE(CheckAndKillOldProcess(host_));
  EXPECT_EQ((std::vector<std::string>{
                fmt::format("🔄 Обнаружена запущенная версия (PID: {}), завершаю...", old.pid()),
                "⚠️  Процесс не завершился, использую SIGKILL",
                "✅ Старый процесс завершен"}),
            log_.Lines());
  EXPECT_FALSE(PidFileExists());
  EXPECT_TRUE(old.Gone());
}

TEST_F(PidGuard, KillingAVanishedProcessFails) {
  auto killed = platform::killProcess(host_, DeadPID());
  ASSERT_FALSE(killed);
  EXPECT_EQ("os: process already finished", killed.error().message);
  // The failure comes at the first signal, before any wait.
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(PidGuard, WritePIDFileOverwritesWithBarePid) {
  // The old content is longer than a PID on Linux, so a write that didn't shorten the file would
  // leave digits behind.
  ASSERT_TRUE(platform::WriteFile(host_.paths.PidFile(), "123456789\n", 0644));
  ASSERT_TRUE(platform::WritePIDFile(host_.paths));
  ASSERT_TRUE(platform::WritePIDFile(host_.paths));
  EXPECT_EQ(fmt::format("{}", ::getpid()), *platform::ReadFile(host_.paths.PidFile()));

  // Removed first, so that the mode checked below comes from WritePIDFile and not from the file
  // made by the test.
  ASSERT_TRUE(platform::RemovePIDFile(host_.paths));
  ASSERT_TRUE(platform::WritePIDFile(host_.paths));
  struct stat st {};
  ASSERT_EQ(0, ::stat(host_.paths.PidFile().c_str(), &st));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(PidGuard, RemovingAMissingFileIsAnError) {
  EXPECT_FALSE(platform::RemovePIDFile(host_.paths));
}

TEST_F(PidGuard, WritingIntoAMissingFolderFails) {
  // The path of the PID file follows opt_dir, so changing it after the host is built still takes
  // effect. The error has to name that path.
  host_.paths.opt_dir = dir_.path() / "missing";
  auto written = platform::WritePIDFile(host_.paths);
  ASSERT_FALSE(written);
  EXPECT_NE(std::string::npos, written.error().message.find("missing/tunlark.pid"))
      << written.error().message;
}

}  // namespace
}  // namespace tunlark::testing
