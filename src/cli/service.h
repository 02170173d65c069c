#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::cli {

// systemctl with `args`, e.g. {"start", "tunlark"}.
platform::CommandResult Systemctl(platform::Host& host, std::vector<std::string> args,
                                  platform::Capture capture = platform::Capture::kNone);

// The service commands; each returns the exit status.
int startServer(platform::Host& host);
int stopServer(platform::Host& host);
int restartServer(platform::Host& host);
int showStatus(platform::Host& host);
int stopServerViaPID(platform::Host& host);

// The PID in the PID file; an error when it cannot be read, does not parse
// or is not positive.
Result<int> readPIDFile(const platform::Paths& paths);

// True when the PID file names a live process.
bool isRunning(const platform::Paths& paths);

}  // namespace tunlark::cli
