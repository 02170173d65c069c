#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::platform {

// Looks at the PID file left by an earlier panel and stops that process when
// it is alive and is this program; removes a stale file. An error only when
// stopping a running older instance failed.
Status CheckAndKillOldProcess(platform::Host& host);

// The PID file's number: `text` trimmed, as a decimal int. The error is the
// parse error ("parsing "abc": invalid syntax").
Result<int> ParsePID(std::string_view text);

// Writes this process's PID, in decimal without a line feed (mode 0644).
Status WritePIDFile(const platform::Paths& paths);

// Deletes the PID file; a missing file is an error.
Status RemovePIDFile(const platform::Paths& paths);

// True when signal 0 can be delivered to `pid`.
bool processExists(int pid);

// True when /proc/PID/cmdline holds the marker "tunlark"; false when it
// cannot be read.
bool isTunlarkProcess(int pid);

// SIGTERM, a one-second `sleep`, then SIGKILL when the process is still there.
Status killProcess(platform::Host& host, int pid);

}  // namespace tunlark::platform
