#pragma once

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::cli {

// Installs the WireGuard tools with the distribution's package manager.
Status installWireGuard(platform::Host& host);

}  // namespace tunlark::cli
