#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tunlark::platform {

// Which output of a child process is kept.
enum class Capture {
  kNone,      // both streams discarded
  kStdout,    // standard output only; standard error discarded
  kCombined,  // standard output and standard error together, in order written
};

struct [[nodiscard]] CommandResult {
  std::string output;          // what was captured, also on failure
  std::optional<Error> error;  // "exit status N", or why the tool could not start

  bool ok() const { return !error.has_value(); }
};

// The only way the program starts child processes. Abstract so that tests can
// substitute a fake that records every argument list.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs argv[0] looked up on the search path with the remaining words as its
  // arguments, waits for it without a time limit, and returns what was
  // captured. Standard input is `input` when given, else /dev/null. The child
  // inherits no descriptor but 0 to 2.
  virtual CommandResult Run(const std::vector<std::string>& argv, Capture capture,
                            const std::optional<std::string>& input = std::nullopt) = 0;
};

// Runs real processes with posix_spawnp.
class ProcessRunner : public CommandRunner {
 public:
  CommandResult Run(const std::vector<std::string>& argv, Capture capture,
                    const std::optional<std::string>& input = std::nullopt) override;
};

// "[word word ...]": how an argument list is printed in messages.
std::string FormatArgs(const std::vector<std::string>& argv);

}  // namespace tunlark::platform
