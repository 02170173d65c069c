/*
 * Runs real child processes through ProcessRunner and checks what comes back: the kept output, the
 * optional error with its message and code, and what the child sees as arguments, standard input
 * and open descriptors. The cases lean on ordinary tools such as sh, cat and ls and on /proc, so
 * they need a Linux host. The tests share no state.
 */
#include "platform/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_runner.h"
#include "platform/text.h"

namespace tunlark::platform {
namespace {

using platform::Fields;

TEST(ProcessRunner, ExitStatusIsTheFailureTextAndOutputIsKept) {
  static const struct {
    std::vector<std::string> argv;
    std::string output;
    std::optional<std::string> error;
  } cases[] = {
      {{"true"}, "", std::nullopt},
      {{"sh", "-c", "echo partial; exit 3"}, "partial\n", "exit status 3"},
      {{"sh", "-c", "exit 1"}, "", "exit status 1"},
      {{"sh", "-c", "exit 255"}, "", "exit status 255"},
  };
  ProcessRunner runner;
  for (const auto& c : cases) {
    auto result = runner.Run(c.argv, Capture::kStdout);
    const std::string name = FormatArgs(c.argv);
    EXPECT_EQ(c.output, result.output) << name;
    // ASSERT rather than EXPECT: going on with one side empty would read an error that is not
    // there.
    ASSERT_EQ(c.error.has_value(), result.error.has_value()) << name;
    if (c.error) {
      EXPECT_EQ(*c.error, result.error->message) << name;
      EXPECT_EQ(ErrorCode::kExitStatus, result.error->code) << name;
    }
  }
}

// `$$` is the shell's own process number, so the child ends by a signal and has no exit status of
// its own to report.
TEST(ProcessRunner, KilledToolFails) {
  ProcessRunner runner;
  EXPECT_FALSE(runner.Run({"sh", "-c", "kill -9 $$"}, Capture::kNone).ok());
}

TEST(ProcessRunner, MissingToolSaysItIsNotOnThePath) {
  ProcessRunner runner;
  auto result = runner.Run({"tunlark-no-such-tool"}, Capture::kCombined);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ("exec: \"tunlark-no-such-tool\": executable file not found in $PATH",
            result.error->message);
  EXPECT_EQ(ErrorCode::kNotInPath, result.error->code);
}

TEST(ProcessRunner, OtherStartFailureNamesTheTool) {
  testing::TempDir dir;
  const auto tool = dir.path() / "not-executable";
  // The temporary stream is closed at the end of this statement. Mode 0644 then has no execute
  // bit, so the start is refused even for root, and a path with a slash is not looked up in PATH.
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0644);
  ProcessRunner runner;
  auto result = runner.Run({tool.string()}, Capture::kCombined);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(std::string::npos, result.error->message.find(tool.string())) << result.error->message;
  EXPECT_NE(ErrorCode::kNotInPath, result.error->code);
}

TEST(ProcessRunner, InputReachesStandardInputAsGiven) {
  ProcessRunner runner;
  // No final line feed: the tool sees exactly these bytes, then the end.
  EXPECT_EQ("private-key", runner.Run({"cat"}, Capture::kStdout, "private-key").output);
  // An empty string still counts as input: wc meets the end at once and prints 0.
  EXPECT_EQ("0\n", runner.Run({"sh", "-c", "wc -c"}, Capture::kStdout, "").output);
  // More than a pipe holds in both directions at once must not deadlock.
  const std::string big(1 << 20, 'x');
  // cat stops reading once its output pipe is full, so writing the whole 1 MiB before reading any
  // output would leave both sides waiting.
  auto result = runner.Run({"cat"}, Capture::kStdout, big);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(big.size(), result.output.size());
}

TEST(ProcessRunner, StandardInputIsDevNullWithoutInput) {
  ProcessRunner runner;
  EXPECT_EQ("/dev/null\n", runner.Run({"readlink", "/proc/self/fd/0"}, Capture::kStdout).output);
  EXPECT_EQ("", runner.Run({"cat"}, Capture::kStdout).output);
}

TEST(ProcessRunner, CaptureModesKeepTheRightStreams) {
  const std::vector<std::string> argv = {"sh", "-c",
                                         "echo out1; echo err1 >&2; echo out2; echo err2 >&2"};
  ProcessRunner runner;
  // The shell writes to the two streams in turn, so this also checks that the combined text keeps
  // the order of writing.
  EXPECT_EQ("out1\nerr1\nout2\nerr2\n", runner.Run(argv, Capture::kCombined).output);
  EXPECT_EQ("out1\nout2\n", runner.Run(argv, Capture::kStdout).output);

  testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  auto quiet =
      runner.Run({"sh", "-c", "echo out; echo err >&2; touch " + marker.string()}, Capture::kNone);
  EXPECT_TRUE(quiet.ok());
  EXPECT_EQ("", quiet.output);
  // Empty output alone would look the same if nothing had been started; the marker file proves the
  // command ran.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessRunner, ChildInheritsOnlyStandardDescriptors) {
  // Descriptors opened without close-on-exec, as a library might leave a
  // listening socket, at numbers the child would otherwise see.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(50, ::dup2(fds[0], 50));
  ASSERT_EQ(51, ::dup2(sock, 51));

  ProcessRunner runner;
  auto plain = runner.Run({"ls", "/proc/self/fd"}, Capture::kStdout);
  auto fed = runner.Run({"ls", "/proc/self/fd"}, Capture::kCombined, "input");
  for (int fd : {fds[0], fds[1], sock, 50, 51}) ::close(fd);

  // 0 to 2, and 3 is the folder that ls itself opened.
  const std::vector<std::string> expected = {"0", "1", "2", "3"};
  EXPECT_EQ(expected, Fields(plain.output));
  EXPECT_EQ(expected, Fields(fed.output));
}

TEST(ProcessRunner, ArgumentsArePassedWordForWord) {
  ProcessRunner runner;
  // printf uses its format again for each further argument, so the empty word shows as [] and the
  // unexpanded $HOME and * show that no shell touched them.
  auto result = runner.Run({"printf", "[%s]", "two words", "", "$HOME", "*"}, Capture::kStdout);
  EXPECT_EQ("[two words][][$HOME][*]", result.output);
}

TEST(FormatArgs, WordsInBracketsSeparatedBySpaces) {
  EXPECT_EQ("[wg set wg0 peer KEY remove]",
            FormatArgs({"wg", "set", "wg0", "peer", "KEY", "remove"}));
  EXPECT_EQ("[]", FormatArgs({}));
}

}  // namespace
}  // namespace tunlark::platform
