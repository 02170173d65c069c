#pragma once

#include <string>

#include "platform/host.h"

namespace tunlark::cli {

// The console dashboard shown without a command word.
void handleNoArgs(platform::Host& host);

// "║" + centred `text` in the box's inner width + "║".
std::string CenteredBoxLine(const std::string& text);

}  // namespace tunlark::cli
