#pragma once

#include <httplib.h>

#include <string_view>

namespace tunlark::server {

// True for the methods that change state: POST, PUT, PATCH and DELETE.
bool ChangesState(std::string_view method);

// True when a request may change state: its Origin (or, without one, its
// Referer) names the panel's own origin as the Host header gives it, or it
// carries no browser markers at all (scripts and curl), or the browser itself
// vouches for it with Sec-Fetch-Site "same-origin" or "none" (the address
// bar). Host names and ports are compared, not schemes; an absent port is the
// default of the Origin's scheme on both sides, so a TLS proxy that keeps the
// Host header still matches.
bool FromOwnOrigin(const httplib::Request& req);

}  // namespace tunlark::server
