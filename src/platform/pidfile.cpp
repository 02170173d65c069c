#include "platform/pidfile.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tunlark::platform {
namespace {

constexpr std::string_view kMarker = "tunlark";
// clang-format off
constexpr std::string_view kOtherProcess = "⚠️  PID принадлежит другому процессу, очищаю файл";
// clang-format on

// One optional sign, then at least one digit, and nothing else: a number
// that fails to parse as one is too large.
bool IsDecimal(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Error SignalError(int err) { return Error(SignalErrorText(err)); }

}  // namespace

Result<int> ParsePID(std::string_view text) {
  text = platform::Trim(text);
  auto value = platform::ParseInt64(text);
  if (!value) {
    return Fail(fmt::format("parsing \"{}\": {}", text,
                            IsDecimal(text) ? "value out of range" : "invalid syntax"));
  }
  if (*value < INT32_MIN || *value > INT32_MAX) {
    return Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  return static_cast<int>(*value);
}

bool processExists(int pid) {
  // kill() with 0 or a negative number addresses process groups, never one
  // process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

bool isTunlarkProcess(int pid) {
  auto cmdline = platform::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  return cmdline && cmdline->find(kMarker) != std::string::npos;
}

Status killProcess(platform::Host& host, int pid) {
  if (pid <= 0) return Fail(fmt::format("invalid PID {}", pid));
  if (::kill(pid, SIGTERM) != 0) return Fail(SignalError(errno));
  // The pause is all that matters; a failed sleep only shortens it.
  (void)host.Runner().Run({"sleep", "1"}, platform::Capture::kNone);
  if (!processExists(pid)) return {};
  platform::Log("⚠️  Процесс не завершился, использую SIGKILL");
  if (::kill(pid, SIGKILL) != 0) return Fail(SignalError(errno));
  return {};
}

Status CheckAndKillOldProcess(platform::Host& host) {
  const auto file = host.paths.PidFile();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return {};

  auto content = platform::ReadFile(file);
  if (!content) {
    platform::Log("⚠️  Не удалось прочитать PID файл: " +
                  content.error().message);
    return {};
  }
  auto pid = ParsePID(*content);
  if (!pid) {
    platform::Log("⚠️  Некорректный PID в файле: " + pid.error().message);
    (void)platform::RemoveFile(file);
    return {};
  }
  // Our own PID in the file is a leftover from before a reboot: that
  // process is gone, and signalling it would stop this start-up.
  if (!processExists(*pid) || *pid == ::getpid()) {
    platform::Log("📝 Старый процесс не найден, очищаю PID файл");
    (void)platform::RemoveFile(file);
    return {};
  }
  if (!isTunlarkProcess(*pid)) {
    platform::Log(kOtherProcess);
    (void)platform::RemoveFile(file);
    return {};
  }
  platform::Logf("🔄 Обнаружена запущенная версия (PID: {}), завершаю...", *pid);
  if (auto killed = killProcess(host, *pid); !killed) {
    return Fail("не удалось завершить старый процесс: " + killed.error().message);
  }
  platform::Log("✅ Старый процесс завершен");
  (void)platform::RemoveFile(file);
  return {};
}

Status WritePIDFile(const platform::Paths& paths) {
  return platform::WriteFile(paths.PidFile(), fmt::format("{}", ::getpid()), 0644);
}

Status RemovePIDFile(const platform::Paths& paths) { return platform::RemoveFile(paths.PidFile()); }

}  // namespace tunlark::platform
