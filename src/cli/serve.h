#pragma once

#include "platform/host.h"

namespace tunlark::cli {

// The long-lived panel (`tunlark serve`). Returns only on a fatal failure,
// with the exit status 1.
int runServer(platform::Host& host);

}  // namespace tunlark::cli
