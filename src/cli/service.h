#pragma once

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::cli {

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
