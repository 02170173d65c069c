#pragma once

#include <httplib.h>

#include "server/app.h"

namespace tunlark::server {

// The one test of whether a request comes from a logged-in client: its first
// "auth" cookie names a live session that was issued to the address the
// request comes from.
bool IsAuthenticated(App& app, const httplib::Request& req);

}  // namespace tunlark::server
