#pragma once

#include <string>

#include "platform/error.h"
#include "server/routes.h"

namespace tunlark::server {

// Serves `router` on "ADDRESS:PORT" (plain HTTP) until the listener fails.
// Each connection gets a thread of its own, so idle keep-alive connections
// never keep a new request waiting. Blocks; returns the listener's error.
Status Serve(const Router& router, const std::string& listen_address);

}  // namespace tunlark::server
