/*
 * Blocking entry point of the HTTP server: it splits the listen address, opens the listener and
 * runs the poller beside a shared pool of workers. The pool is held by shared_ptr because a worker
 * that is still busy may use it after Serve has returned. Teardown has a fixed order: first the
 * poller, then the listening socket, then the pool.
 */
#include "server/http_server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "platform/text.h"
#include "server/http_listen.h"
#include "server/http_poller.h"
#include "server/http_workers.h"

namespace tunlark::server {

HttpLimits HttpLimits::Defaults() {
  using std::chrono::seconds;
  // The values go by position, so their order must follow the fields of HttpLimits; the last one
  // makes max_head 65536 bytes.
  return {TUNLARK_HTTP_WORKERS,
          TUNLARK_HTTP_MAX_CONNECTIONS,
          TUNLARK_HTTP_MAX_PER_ADDRESS,
          seconds(TUNLARK_HTTP_HEADER_SECONDS),
          seconds(TUNLARK_HTTP_BODY_SECONDS),
          seconds(TUNLARK_HTTP_IDLE_SECONDS),
          TUNLARK_HTTP_MAX_BODY,
          TUNLARK_HTTP_OPEN_BODY_BUDGET,
          TUNLARK_HTTP_MAX_PARTS,
          64 * 1024};
}

Status Serve(const platform::Clock& clock, const Router& router, const std::string& listen_address,
             OnListening on_listening, const HttpLimits& limits) {
  // The last colon splits: "[::1]:8080" gives the host "::1", once its brackets are off, and the
  // port 8080.
  auto colon = listen_address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("listen tcp: address {}: missing port in address", listen_address));
  }
  std::string host = listen_address.substr(0, colon);
  std::string port_text = listen_address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto port = platform::ParseInt64(port_text);
  // An empty port counts as 0, which lets the system choose a free one.
  if (port_text.empty()) port = 0;
  if (!port || *port < 0 || *port > 65535 || port_text.starts_with('+') ||
      port_text.starts_with('-')) {
    return Fail(fmt::format("listen tcp: address {}: invalid port", listen_address));
  }

  std::string error;
  int listen_fd = Listen(host, static_cast<int>(*port), error);
  if (listen_fd < 0) return Fail(fmt::format("listen tcp {}: {}", listen_address, error));

  auto pool = std::make_shared<WorkerPool>(clock, router, limits);
  bool ok;
  {
    Poller poller(pool, listen_fd, ConnectionCap(limits.max_connections));
    ok = poller.Start(error);
    if (ok) {
      poller.StartWorkers();
      if (on_listening) {
        std::weak_ptr<WorkerPool> weak = pool;
        // The weak pointer lets this be called after Serve has ended, and exchange lets only the
        // first call wake the poller.
        on_listening(BoundPort(listen_fd), [weak] {
          if (auto alive = weak.lock(); alive && !alive->stop.exchange(true)) alive->Wake();
        });
      }
      ok = poller.Run(error);
    }
  }
  ::close(listen_fd);
  pool->Stop();
  if (!ok) return Fail(fmt::format("accept tcp {}: {}", listen_address, error));
  return {};
}

}  // namespace tunlark::server
