#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "server/routes.h"

namespace tunlark::server {

// What one panel lets its clients hold. The defaults are build settings
// (CMake cache variables TUNLARK_HTTP_*).
struct HttpLimits {
  size_t workers;          // threads that run handlers
  size_t max_connections;  // open connections; at the cap the address holding the most
                           // gives up its longest idle one
  size_t max_per_address;  // open connections of one client address; beyond it that
                           // address's longest idle one goes
  std::chrono::milliseconds header_time;  // request line and headers, from the first byte
  std::chrono::milliseconds body_time;    // the body after its headers; a reply from its
                                          // start, for each MiB it holds
  std::chrono::milliseconds idle_time;    // a kept-alive connection between requests
  size_t max_body;                        // bytes; beyond it 413
  size_t open_body_budget;                // bytes that bodies without a session may hold together;
                                          // beyond it 503 before the body is read
  size_t max_parts;                       // parts of a multipart body; beyond it 413
  size_t max_head;                        // bytes of request line and headers; beyond it 431

  static HttpLimits Defaults();
};

// Called once the server listens, with the bound port and a function that
// stops the server (Serve then returns no error). For tests.
using OnListening = std::function<void(int port, std::function<void()> stop)>;

// Serves `router` on "ADDRESS:PORT" (plain HTTP) until the listener fails.
// One thread waits on every connection at once (epoll) and hands complete
// requests to a fixed pool of workers, which also send the replies, so idle
// keep-alive connections never keep a new request waiting and no client can
// make the process start a thread. A guarded request without a session is
// answered as soon as its headers are in, without reading its body. Blocks; returns the listener's
// error, for example "listen tcp 0.0.0.0:8080: bind: address already in use".
// Deadlines and waits go by `clock`'s steady time.
Status Serve(const platform::Clock& clock, const Router& router, const std::string& listen_address,
             OnListening on_listening = {}, const HttpLimits& limits = HttpLimits::Defaults());

}  // namespace tunlark::server
