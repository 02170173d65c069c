#pragma once

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::cli {

// True when the unit file can be examined; a link to nowhere is no
// installation. The dispatcher, the dashboard and the installer all ask this.
bool IsInstalled(const platform::Paths& paths);

// `install` and `delete`; each returns the exit status.
int installServer(platform::Host& host);
int deleteServer(platform::Host& host);

}  // namespace tunlark::cli
