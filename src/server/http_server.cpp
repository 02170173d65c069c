#include "server/http_server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/text.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

// The panel sets no time limits of its own. cpp-httplib needs some value, and
// polls with the limit in milliseconds as an int: 20 days stay within that.
constexpr time_t kNoLimitSeconds = 20 * 24 * 3600;
constexpr size_t kRequestsPerConnection = 1000000;

// Whatever outlives Serve while connections finish: the server and the
// router that its connections use.
struct Shared {
  httplib::Server server;
  Router router;
  std::mutex mutex;
  std::condition_variable idle;
  size_t active = 0;  // guarded by mutex
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};
};

// One thread per connection: a browser holding idle keep-alive connections
// or a request waiting for a slow host command never delays a new request.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void enqueue(std::function<void()> fn) override {
    auto shared = shared_.lock();
    if (!shared) return;
    {
      std::lock_guard lock(shared->mutex);
      ++shared->active;
    }
    std::thread([fn = std::move(fn), shared]() mutable {
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(shared->mutex);
        --shared->active;
      }
      shared->idle.notify_all();
    }).detach();
  }

  // Gives running connections a moment to finish; those that do not keep
  // the shared state alive until they end.
  void shutdown() override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::unique_lock lock(shared->mutex);
    shared->idle.wait_for(lock, std::chrono::seconds(2), [&] { return shared->active == 0; });
  }

 private:
  std::weak_ptr<Shared> shared_;
};

// Why binding `host`:`port` fails, found by trying it once more: cpp-httplib
// only reports that it failed.
std::string BindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fmt::format("lookup {}: {}", host, LowerFirst(::gai_strerror(rc)));
  std::string reason = "bind: failed";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = "socket: " + ErrnoText(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + ErrnoText(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

void Configure(Shared& shared, const std::shared_ptr<Shared>& owner, std::atomic<int>& listen_fd) {
  httplib::Server& server = shared.server;
  std::weak_ptr<Shared> weak = owner;
  server.new_task_queue = [weak] { return new ThreadPerConnection(weak); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_keep_alive_timeout(kNoLimitSeconds);
  server.set_read_timeout(kNoLimitSeconds);
  server.set_write_timeout(kNoLimitSeconds);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would
  // let a second panel bind the port that a running one holds.
  server.set_socket_options([&listen_fd](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = fd;
  });
  const Router* router = &shared.router;
  auto dispatch = [router](const httplib::Request& req, httplib::Response& res) {
    try {
      router->Dispatch(req, res);
    } catch (const std::exception& e) {
      // The path is left out: it is the client's text, line feeds and all.
      platform::Log(
          fmt::format("⚠️  Ошибка обработки запроса: {}", e.what()));
      res = httplib::Response();
      ErrorReply(res, 500, "Internal Server Error");
    }
  };
  // A request with neither Content-Length nor Transfer-Encoding has no body,
  // but the library would read a POST, PUT or PATCH without them until the
  // peer closes. Such requests are answered at once.
  server.set_pre_routing_handler([dispatch](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Bodies are read here rather than by the library, which would answer a
  // multipart body that it cannot parse with a bare 400 before the session
  // check; such a body reaches the handlers as an empty one.
  auto with_body = [dispatch](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& read) {
    httplib::Request full = req;
    bool ok;
    if (req.is_multipart_form_data()) {
      httplib::MultipartFormDataMap::iterator part = full.files.end();
      ok = read(
          [&](const httplib::MultipartFormData& header) {
            part = full.files.emplace(header.name, header);
            return true;
          },
          [&](const char* data, size_t size) {
            if (part != full.files.end()) part->second.content.append(data, size);
            return true;
          });
    } else {
      ok = read([&](const char* data, size_t size) {
        full.body.append(data, size);
        return true;
      });
    }
    if (!ok) {
      full.files.clear();
      full.body.clear();
      res = httplib::Response();
    }
    dispatch(full, res);
  };
  const std::string any = "[\\s\\S]*";
  server.Get(any, dispatch);
  server.Post(any, with_body);
  server.Put(any, with_body);
  server.Delete(any, with_body);
  server.Patch(any, with_body);
  server.Options(any, dispatch);
}

}  // namespace

Status Serve(const Router& router, const std::string& listen_address, OnListening on_listening) {
  auto colon = listen_address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("listen tcp: address {}: missing port in address", listen_address));
  }
  std::string host = listen_address.substr(0, colon);
  std::string port_text = listen_address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto port = platform::ParseInt64(port_text);
  if (port_text.empty()) port = 0;
  if (!port || *port < 0 || *port > 65535 || port_text.starts_with('+') ||
      port_text.starts_with('-')) {
    return Fail(fmt::format("listen tcp: address {}: invalid port", listen_address));
  }

  auto shared = std::make_shared<Shared>();
  shared->router = router;
  std::atomic<int> listen_fd{-1};
  Configure(*shared, shared, listen_fd);

  if (!shared->server.bind_to_port(host, static_cast<int>(*port))) {
    return Fail(fmt::format("listen tcp {}: {}", listen_address,
                            BindFailure(host, static_cast<int>(*port))));
  }
  // The library listens with a backlog of 5, which drops connections when a
  // page opens several at once; listen again with the system's maximum.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  if (on_listening) {
    // Shutting the socket down ends the accept loop also when it has not
    // started yet, which the library's stop() would miss.
    int fd = listen_fd;
    on_listening(BoundPort(fd), [shared, fd] {
      if (shared->finished || shared->stop_requested.exchange(true)) return;
      ::shutdown(fd, SHUT_RDWR);
    });
  }
  bool ok = shared->server.listen_after_bind();
  shared->finished = true;
  if (!ok && !shared->stop_requested) {
    return Fail(fmt::format("accept tcp {}: the listener failed", listen_address));
  }
  return {};
}

}  // namespace tunlark::server
