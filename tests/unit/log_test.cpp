/*
 * Tests the logger through a sink that receives whole lines, and once through the real standard
 * error. The sink is shared by the whole process, so RawSink sets it for its own scope and removes
 * it at the end. The date prefix "YYYY/MM/DD hh:mm:ss " is 20 characters long, which is why the
 * tests cut lines at 20. EscapeControls is checked apart from the logger.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tunlark::platform {
namespace {

// Collects whole lines, prefix included.
class RawSink {
 public:
  RawSink() {
    SetLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink holds a pointer to this object, so it has to go before lines is destroyed. With no
  // sink set, output goes to standard error again.
  ~RawSink() { SetLogSink(nullptr); }
  std::vector<std::string> lines;
};

// "YYYY/MM/DD hh:mm:ss " of `t` shifted by `offset` seconds, computed in UTC.
std::string PrefixAt(std::time_t t, int offset) {
  // Shifting the time and formatting it as UTC gives the wall time of a zone without using TZ: t =
  // 0 with offset 50400 gives "1970/01/01 14:00:00 ".
  std::time_t shifted = t + offset;
  std::tm tm{};
  ::gmtime_r(&shifted, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &tm);
  return buffer;
}

TEST(Log, OneLinePerCallWithDatePrefix) {
  RawSink sink;
  Log("  ✅ step done");
  Log("ends with its own line feed\n");
  Log("");
  Logf("⚠️  {} {}", "label", 42);
  ASSERT_EQ(4u, sink.lines.size());
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const char* messages[] = {"  ✅ step done\n", "ends with its own line feed\n", "\n",
                            "⚠️  label 42\n"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::regex_search(sink.lines[i], prefix)) << sink.lines[i];
    EXPECT_EQ(messages[i], sink.lines[i].substr(20)) << i;
  }
}

TEST(Log, PrefixIsLocalTime) {
  const char* old = ::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "XXX-14", 1);  // fourteen hours east of UTC, no tz database needed
  ::tzset();
  std::time_t before = std::time(nullptr);
  std::string line;
  {
    RawSink sink;
    Log("x");
    line = sink.lines.at(0);
  }
  // The second may change while the line is logged, so the prefix may match the time taken before
  // or after.
  std::time_t after = std::time(nullptr);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  std::string prefix = line.substr(0, 20);
  EXPECT_TRUE(prefix == PrefixAt(before, 14 * 3600) || prefix == PrefixAt(after, 14 * 3600))
      << line;
}

// RawSink has no lock of its own, so this also relies on the logger calling the sink for one line
// at a time.
TEST(Log, LinesFromManyThreadsStayWhole) {
  RawSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(1600u, sink.lines.size());
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+\n$)");
  for (const auto& line : sink.lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(Log, WritesToStandardErrorWithoutSink) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // Keeps the real standard error so that it can be put back before the checks.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  { RawSink sink; }  // a sink set and removed again
  Log("to stderr");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buffer[256];
  // Both write ends of the pipe are closed by now, so read can't hang: if nothing was logged it
  // returns 0 and the check below fails.
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  ASSERT_GT(n, 20);
  EXPECT_EQ("to stderr\n", std::string(buffer + 20, static_cast<size_t>(n) - 20));
}

TEST(Log, EscapeControlsShowsEveryControlCharacterAsHex) {
  // The text with a zero byte needs its length, 8, given, or it would end after "nul". Bytes of
  // multi-byte UTF-8 characters and plain backslashes pass through unchanged.
  static const struct {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"plain name", "plain name"},
      {"line\nbreak", "line\\x0abreak"},
      {"cr\rlf\n", "cr\\x0dlf\\x0a"},
      {std::string_view("nul\0tab\t", 8), "nul\\x00tab\\x09"},
      {"esc\x1b[31m del\x7f us\x1f", "esc\\x1b[31m del\\x7f us\\x1f"},
      {"Мой ноутбук ✅ ~ \\x0a", "Мой ноутбук ✅ ~ \\x0a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, EscapeControls(c.text)) << c.want;
}

}  // namespace
}  // namespace tunlark::platform
