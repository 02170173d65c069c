#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// Runs one iptables command (argv without the tool name) with combined
// output and returns the run; logging is the caller's.
platform::CommandResult RunIPTables(platform::Host& host, const std::vector<std::string>& argv);

// Opens the policies, flushes every table and deletes user chains. Always
// succeeds; each failing command is logged.
Status CleanIPTables(platform::Host& host);

// Appends the six base rules. Always succeeds; failures are logged.
Status SetupBasicIPTables(platform::Host& host);

}  // namespace tunlark::wireguard
