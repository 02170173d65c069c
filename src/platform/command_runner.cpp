#include "platform/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace tunlark::platform {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// True when `name` (no slash) is a regular executable file in some directory
// of PATH, as execvp would find it.
bool FoundOnPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Feeds `input` to the child and drains its output without deadlocking on
// either pipe.
void Exchange(Fd& to_child, const std::string& input, Fd& from_child, std::string& output) {
  size_t written = 0;
  if (to_child.get() >= 0 && input.empty()) to_child.reset();
  char buffer[65536];
  while (to_child.get() >= 0 || from_child.get() >= 0) {
    pollfd fds[2];
    int count = 0;
    int in_index = -1, out_index = -1;
    if (to_child.get() >= 0) {
      in_index = count;
      fds[count++] = {to_child.get(), POLLOUT, 0};
    }
    if (from_child.get() >= 0) {
      out_index = count;
      fds[count++] = {from_child.get(), POLLIN, 0};
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t n = ::write(to_child.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written >= input.size()) to_child.reset();
    }
    if (out_index >= 0 && fds[out_index].revents != 0) {
      ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        from_child.reset();
      }
    }
  }
}

}  // namespace

CommandResult ProcessRunner::Run(const std::vector<std::string>& argv, Capture capture,
                                 const std::optional<std::string>& input) {
  CommandResult result;
  if (argv.empty()) {
    result.error = Error("exec: no command");
    return result;
  }
  const std::string& name = argv[0];
  const bool searched = name.find('/') == std::string::npos;
  if (searched && !FoundOnPath(name)) {
    result.error = Error(ErrorCode::kNotInPath,
                         fmt::format("exec: \"{}\": executable file not found in $PATH", name));
    return result;
  }

  Fd in_read, in_write, out_read, out_write;
  // Our end of the input pipe does not block: a write larger than the pipe
  // holds would otherwise wait for a child that waits for us to read.
  if (input &&
      (!MakePipe(in_read, in_write) || ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK) != 0)) {
    result.error = Error(fmt::format("{}: pipe: {}", name, ErrnoText(errno)));
    return result;
  }
  if (capture != Capture::kNone && !MakePipe(out_read, out_write)) {
    result.error = Error(fmt::format("{}: pipe: {}", name, ErrnoText(errno)));
    return result;
  }
  // A writer on a pipe whose reader is gone must not kill the panel.
  ::signal(SIGPIPE, SIG_IGN);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (capture == Capture::kNone) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  }
  if (capture == Capture::kCombined) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Daemons started by a tool (wireguard-go) must not keep our sockets open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The tool starts with default signal handling and nothing blocked, whatever
  // the panel's threads have set for themselves.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  posix_spawnattr_setsigmask(&attr, &unblocked);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in_read.reset();
  out_write.reset();
  if (rc != 0) {
    if (rc == ENOENT && searched) {
      result.error = Error(ErrorCode::kNotInPath,
                           fmt::format("exec: \"{}\": executable file not found in $PATH", name));
    } else {
      result.error = Error(fmt::format("fork/exec {}: {}", name, ErrnoText(rc)));
    }
    return result;
  }

  Exchange(in_write, input ? *input : std::string(), out_read, result.output);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = Error(fmt::format("wait {}: {}", name, ErrnoText(errno)));
      return result;
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      result.error =
          Error(ErrorCode::kExitStatus, fmt::format("exit status {}", WEXITSTATUS(status)));
    }
  } else if (WIFSIGNALED(status)) {
    result.error =
        Error(ErrorCode::kExitStatus, "signal: " + LowerFirst(::strsignal(WTERMSIG(status))));
  }
  return result;
}

std::string FormatArgs(const std::vector<std::string>& argv) {
  return fmt::format("[{}]", fmt::join(argv, " "));
}

}  // namespace tunlark::platform
