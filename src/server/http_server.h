#pragma once

#include <functional>
#include <string>

#include "platform/error.h"
#include "server/routes.h"

namespace tunlark::server {

// Called once the server listens, with the bound port and a function that
// stops the server (Serve then returns no error). For tests.
using OnListening = std::function<void(int port, std::function<void()> stop)>;

// Serves `router` on "ADDRESS:PORT" (plain HTTP) until the listener fails.
// Each connection gets a thread of its own, so idle keep-alive connections
// never keep a new request waiting. Blocks; returns the listener's error, for
// example "listen tcp 0.0.0.0:8080: bind: address already in use".
Status Serve(const Router& router, const std::string& listen_address,
             OnListening on_listening = {});

}  // namespace tunlark::server
