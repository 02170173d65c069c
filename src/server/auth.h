#pragma once

#include <httplib.h>

#include <string>

#include "server/app.h"

namespace tunlark::server {

// The address a request comes from, which sessions and the login limit are
// bound to: the connection's peer, except that a peer on this host's
// loopback (a reverse proxy on the same host) speaks for the last address
// of its X-Forwarded-For header, which the proxy itself added. Without
// that, every client behind the proxy would share one address, and five
// wrong passwords from anyone would lock everyone out.
std::string ClientAddress(const httplib::Request& req);

// The one test of whether a request comes from a logged-in client: its first
// "auth" cookie names a live session that was issued to the address the
// request comes from.
bool IsAuthenticated(App& app, const httplib::Request& req);

}  // namespace tunlark::server
