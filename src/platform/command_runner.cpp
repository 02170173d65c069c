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

Error NotOnPath(const std::string& name) {
  return Error(ErrorCode::kNotInPath,
               fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// The child's standard descriptors: 0 from the input pipe or /dev/null, 1
// into the output pipe or /dev/null, 2 beside 1 or into /dev/null; nothing
// else stays open.
class SpawnActions {
 public:
  SpawnActions(Capture capture, const Fd* input_read, const Fd& output_write) {
    posix_spawn_file_actions_init(&actions_);
    if (input_read != nullptr) {
      posix_spawn_file_actions_adddup2(&actions_, input_read->get(), 0);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    if (capture == Capture::kNone) {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions_, output_write.get(), 1);
    }
    if (capture == Capture::kCombined) {
      posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    // Daemons started by a tool (wireguard-go) must not keep our sockets open.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The tool starts with default signal handling and nothing blocked, whatever
// the panel's threads have set for themselves.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigmask(&attr_, &unblocked);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The pipes of one run: our ends and the child's.
struct Pipes {
  Fd in_read, in_write, out_read, out_write;
};

// Our end of the input pipe does not block: a write larger than the pipe
// holds would otherwise wait for a child that waits for us to read.
std::optional<Error> OpenPipes(const std::string& name, bool with_input, Capture capture,
                               Pipes& pipes) {
  if (with_input && (!MakePipe(pipes.in_read, pipes.in_write) ||
                     ::fcntl(pipes.in_write.get(), F_SETFL, O_NONBLOCK) != 0)) {
    return Error(fmt::format("{}: pipe: {}", name, ErrnoText(errno)));
  }
  if (capture != Capture::kNone && !MakePipe(pipes.out_read, pipes.out_write)) {
    return Error(fmt::format("{}: pipe: {}", name, ErrnoText(errno)));
  }
  return std::nullopt;
}

// Starts the child; the child's pipe ends are closed here either way.
Result<pid_t> Spawn(const std::vector<std::string>& argv, Capture capture, bool with_input,
                    Pipes& pipes) {
  const std::string& name = argv[0];
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc;
  {
    SpawnActions actions(capture, with_input ? &pipes.in_read : nullptr, pipes.out_write);
    SpawnAttributes attr;
    rc = ::posix_spawnp(&pid, name.c_str(), actions.get(), attr.get(), args.data(), environ);
  }
  pipes.in_read.reset();
  pipes.out_write.reset();
  if (rc == 0) return pid;
  if (rc == ENOENT && name.find('/') == std::string::npos) return Fail(NotOnPath(name));
  return Fail(fmt::format("fork/exec {}: {}", name, ErrnoText(rc)));
}

// Waits for the child and names how it ended, when not with status 0.
std::optional<Error> WaitFor(pid_t pid, const std::string& name) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(fmt::format("wait {}: {}", name, ErrnoText(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error(ErrorCode::kExitStatus, fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Error(ErrorCode::kExitStatus, "signal: " + LowerFirst(::strsignal(WTERMSIG(status))));
  }
  return std::nullopt;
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
  if (name.find('/') == std::string::npos && !FoundOnPath(name)) {
    result.error = NotOnPath(name);
    return result;
  }
  Pipes pipes;
  if ((result.error = OpenPipes(name, input.has_value(), capture, pipes))) return result;
  // A writer on a pipe whose reader is gone must not kill the panel.
  ::signal(SIGPIPE, SIG_IGN);

  auto pid = Spawn(argv, capture, input.has_value(), pipes);
  if (!pid) {
    result.error = pid.error();
    return result;
  }
  Exchange(pipes.in_write, input ? *input : std::string(), pipes.out_read, result.output);
  result.error = WaitFor(*pid, name);
  return result;
}

std::string FormatArgs(const std::vector<std::string>& argv) {
  return fmt::format("[{}]", fmt::join(argv, " "));
}

}  // namespace tunlark::platform
