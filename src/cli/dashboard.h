#pragma once

#include "platform/host.h"

namespace tunlark::cli {

// The console dashboard shown without a command word. Returns the exit
// status: 0, or the installer's status when the user chose to install.
int handleNoArgs(platform::Host& host);

}  // namespace tunlark::cli
