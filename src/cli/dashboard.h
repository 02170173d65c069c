#pragma once

#include <string>

#include "platform/host.h"

namespace tunlark::cli {

// The console dashboard shown without a command word. Returns the exit
// status: 0, or the installer's status when the user chose to install.
int handleNoArgs(platform::Host& host);

// "║" + centred `text` in the box's inner width + "║".
std::string CenteredBoxLine(const std::string& text);

}  // namespace tunlark::cli
