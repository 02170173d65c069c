#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// "iptables" followed by `argv`: the full command, as run and as logged.
std::vector<std::string> IPTablesCommand(const std::vector<std::string>& argv);

// Runs one iptables command (argv without the tool name), by default with
// combined output, and returns the run; logging is the caller's.
platform::CommandResult RunIPTables(platform::Host& host, const std::vector<std::string>& argv,
                                    platform::Capture capture = platform::Capture::kCombined);

// Opens the policies, flushes every table and deletes user chains. Always
// succeeds; each failing command is logged.
Status CleanIPTables(platform::Host& host);

// Appends the six base rules. Always succeeds; failures are logged.
Status SetupBasicIPTables(platform::Host& host);

}  // namespace tunlark::wireguard
