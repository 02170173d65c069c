#pragma once

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::cli {

// `install` and `delete`; each returns the exit status.
int installServer(platform::Host& host);
int deleteServer(platform::Host& host);

// Installs the WireGuard tools with the distribution's package manager.
Status installWireGuard(platform::Host& host);

}  // namespace tunlark::cli
