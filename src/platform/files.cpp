/*
 * Reads, writes, removes and probes files through POSIX calls, with SystemError turning an error
 * number into an Error. WriteFileAtomic writes under a name made by TempSuffix and renames it over
 * the target; RemoveAtomicLeftovers recognises such names through TempTarget, so both helpers must
 * agree on the format. The error number must be taken from errno before a cleanup call can change
 * it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

namespace tunlark::platform {
namespace {

bool WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  // write may take only part of the content. On false, errno still holds the reason for the
  // caller.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

constexpr std::string_view kTempMark = ".tmp";
// A 64-bit number needs at most 16 hexadecimal digits; TempSuffix pads shorter ones so that the
// length is fixed.
constexpr size_t kTempDigits = 16;

std::string TempSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{}{:0{}x}", kTempMark, rng(), kTempDigits);
}

// The target's name when `name` is one of TempSuffix's temporaries.
std::optional<std::string_view> TempTarget(std::string_view name) {
  const size_t suffix = kTempMark.size() + kTempDigits;
  // "db.json.tmp00000000000000ab" gives "db.json"; a name that is nothing but a suffix has no
  // target and is refused.
  if (name.size() <= suffix) return std::nullopt;
  std::string_view tail = name.substr(name.size() - suffix);
  if (!tail.starts_with(kTempMark)) return std::nullopt;
  for (char c : tail.substr(kTempMark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return name.substr(0, name.size() - suffix);
}

}  // namespace

Error SystemError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kOther,
               fmt::format("{} {}: {}", op, path.string(), ErrnoText(err)));
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Status WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  bool ok = WriteAll(fd, content);
  int err = errno;
  // A close error counts only when the writing went well, so the first failure is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return Fail(SystemError("write", path, err));
  return {};
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::filesystem::path temp = path;
  temp += TempSuffix();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // The folder may be missing or unwritable: report it under the target's name.
  if (fd < 0) return Fail(SystemError("open", path, errno));
  // For failures while `fd` is open: `err` is passed in before close and unlink can change errno.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(SystemError(op, path, err));
  };
  // The umask may have narrowed the mode; the file must carry exactly `mode`.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!WriteAll(fd, content)) return fail("write", errno);
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // `fail` would close the descriptor a second time, so this step and the rename clean up
  // themselves.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SystemError("close", path, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SystemError("rename", path, err));
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Syncing the folder makes the rename itself durable, so it has to come after it.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

size_t RemoveAtomicLeftovers(const std::filesystem::path& dir,
                             const std::function<bool(std::string_view target)>& is_target) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    auto target = TempTarget(name);
    // A temporary still being written matches too, so no WriteFileAtomic on these targets may be
    // running.
    if (!target || !is_target(*target)) continue;
    // Only plain files: the writer never makes anything else.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Fail(SystemError("remove", path, errno));
  return {};
}

bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists here though CanStat denies it.
  return ::lstat(path.c_str(), &st) == 0;
}

bool CanStat(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return Fail(SystemError("readlink", "/proc/self/exe", errno));
  // readlink writes no closing zero, so its count sets the length.
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace tunlark::platform
