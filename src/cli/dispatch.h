#pragma once

#include "platform/host.h"

namespace tunlark::cli {

// Dispatches on the first argument and returns the exit status.
int Main(platform::Host& host, int argc, char** argv);

// The help text, every line ending with a line feed.
std::string HelpText();

}  // namespace tunlark::cli
