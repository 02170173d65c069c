#pragma once

#include <string>

#include "platform/host.h"

namespace tunlark::cli {

// `tunlark import FILE`: shows what importing the wg-quick configuration
// FILE (a path, or the name of a copy the reconciliation kept) would create
// and what it loses; then, with no conflict, the panel stopped and a yes,
// creates the server and its clients. Returns the exit status.
int ImportConfig(platform::Host& host, const std::string& file);

}  // namespace tunlark::cli
