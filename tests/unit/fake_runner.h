#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/host.h"
#include "platform/log.h"

namespace tunlark::testing {

// Records every command and answers from a script. A rule matches when its
// words are a prefix of the argument list; the last matching rule wins, so a
// test can override a fixture's defaults. Unmatched commands succeed with no
// output.
class FakeRunner : public platform::CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    platform::Capture capture;
    std::optional<std::string> input;
  };
  struct Answer {
    std::string output;
    std::optional<Error> error;  // e.g. Error(ErrorCode::kExitStatus, "exit status 1")
  };
  using Responder = std::function<Answer(const Call&)>;

  // Answers commands that start with `prefix`.
  void On(std::vector<std::string> prefix, Answer answer) {
    rules_.push_back({std::move(prefix), [answer](const Call&) { return answer; }});
  }
  void On(std::vector<std::string> prefix, Responder responder) {
    rules_.push_back({std::move(prefix), std::move(responder)});
  }
  // Makes commands that start with `prefix` fail with "exit status CODE".
  void Fails(std::vector<std::string> prefix, int code = 1, std::string output = "") {
    On(std::move(prefix),
       Answer{std::move(output), Error(ErrorCode::kExitStatus, "exit status " + std::to_string(code))});
  }
  // Makes commands that start with `prefix` fail as a tool missing from PATH.
  void Missing(std::vector<std::string> prefix) {
    std::string name = prefix.empty() ? "" : prefix[0];
    On(std::move(prefix),
       Answer{"", Error(ErrorCode::kNotInPath,
                        "exec: \"" + name + "\": executable file not found in $PATH")});
  }

  platform::CommandResult Run(const std::vector<std::string>& argv, platform::Capture capture,
                              const std::optional<std::string>& input) override {
    std::lock_guard lock(mutex_);
    Call call{argv, capture, input};
    calls.push_back(call);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (argv.size() >= it->prefix.size() &&
          std::equal(it->prefix.begin(), it->prefix.end(), argv.begin())) {
        Answer answer = it->responder(call);
        return {answer.output, answer.error};
      }
    }
    return {};
  }

  // Only the argument lists, in order.
  std::vector<std::vector<std::string>> Commands() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls) out.push_back(c.argv);
    return out;
  }
  // The argument lists that start with `tool`.
  std::vector<std::vector<std::string>> Commands(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls) {
      if (!c.argv.empty() && c.argv[0] == tool) out.push_back(c.argv);
    }
    return out;
  }

  std::vector<Call> calls;

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Responder responder;
  };
  std::vector<Rule> rules_;
  std::mutex mutex_;
};

// A clock that stands still until the test sets or moves it, or that moves
// on by a tick at every reading (Tick), so that two readings of one
// operation never agree. The wall time starts at 2026-12-21T12:00:00Z; the
// steady time at an arbitrary instant.
class FakeClock : public platform::Clock {
 public:
  static constexpr int64_t kStart = 1797854400;  // 2026-12-21T12:00:00Z

  WallTime Wall() const override { return Read().first; }
  SteadyTime Steady() const override { return Read().second; }
  int64_t Unix() const { return platform::UnixSeconds(Wall()); }

  // Steps the wall time, as an administrator may; the steady time stays.
  void Set(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  void SetUnix(int64_t unix_seconds) { Set(WallTime(std::chrono::seconds(unix_seconds))); }
  // Time passes: both move on.
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
    steady_ += by;
  }
  // Every later reading moves both on by `tick` after it is taken.
  void Tick(std::chrono::nanoseconds tick) {
    std::lock_guard lock(mutex_);
    tick_ = tick;
  }

 private:
  // Both times as they stand, then moved on by the tick.
  std::pair<WallTime, SteadyTime> Read() const {
    std::lock_guard lock(mutex_);
    std::pair now{wall_, steady_};
    wall_ += tick_;
    steady_ += tick_;
    return now;
  }

  mutable std::mutex mutex_;
  mutable WallTime wall_{std::chrono::seconds(kStart)};
  mutable SteadyTime steady_{std::chrono::hours(1000)};
  std::chrono::nanoseconds tick_{0};
};

// Collects log lines (date prefix removed) while alive.
class LogCapture {
 public:
  LogCapture() {
    platform::SetLogSink([this](std::string_view line) {
      // "YYYY/MM/DD hh:mm:ss " is 20 characters.
      lines_.emplace_back(line.size() >= 20 ? line.substr(20) : line);
    });
  }
  ~LogCapture() { platform::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each entry is one Log call's message with its final line feed removed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (auto line : lines_) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

// The permission bits of `path`.
inline mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The names in `dir`, sorted.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary folder removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tunlark-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A host whose commands go to `runner` and whose folders are inside `dir`
// (opt/, wireguard/, systemd/ and bin/ are created). The echo service is
// not asked: https_get answers nothing, so GetServerEndpoint falls back.
// The host listens on no port unless a test sets listening_ports, and
// posts nowhere unless a test sets http_post. Its clock is the host's
// unless a test sets one (FakeClock).
inline platform::Host FakeHost(FakeRunner& runner, const std::filesystem::path& dir) {
  platform::Host host;
  host.runner = &runner;
  host.paths.opt_dir = dir / "opt";
  host.paths.wireguard_dir = dir / "wireguard";
  host.paths.unit_file = dir / "systemd" / "tunlark.service";
  host.paths.bin_link = dir / "bin" / "tunlark";
  host.paths.os_release = dir / "os-release";
  for (const char* sub : {"opt", "wireguard", "systemd", "bin"}) {
    std::filesystem::create_directories(dir / sub);
  }
  host.echo_url = "https://echo.invalid/";
  host.https_get = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  host.listening_ports = [] { return Result<platform::ListeningPorts>(); };
  host.http_post = [](const platform::HttpPost&) -> Result<int> { return Fail("no network"); };
  return host;
}

}  // namespace tunlark::testing
