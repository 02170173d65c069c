#include "server/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/limits.h"
#include "platform/log.h"
#include "platform/text.h"
#include "server/http_framing.h"
#include "server/http_util.h"

namespace tunlark::server {

ServerLimits ServerLimits::Defaults() {
  using std::chrono::seconds;
  return {TUNLARK_HTTP_WORKERS,
          TUNLARK_HTTP_MAX_CONNECTIONS,
          seconds(TUNLARK_HTTP_HEADER_SECONDS),
          seconds(TUNLARK_HTTP_BODY_SECONDS),
          seconds(TUNLARK_HTTP_IDLE_SECONDS),
          TUNLARK_HTTP_MAX_BODY,
          TUNLARK_HTTP_MAX_PARTS,
          64 * 1024};
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestsPerConnection = 1000000;
// After a reply that closes the connection, what the client still sends is
// read and dropped for a moment, so that the close does not reset the
// connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Descriptors kept free for everything else: files, pipes of host commands.
constexpr size_t kReservedDescriptors = 64;
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;

// What the worker's call into the library needs to know beyond the bytes.
struct RequestContext {
  const httplib::Response* early = nullptr;  // a reply decided before the body
  size_t max_parts = 0;
  bool force_close = false;
};
thread_local RequestContext* current_context = nullptr;

// One request's bytes for the library, and its reply.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(std::string_view in, std::string& out, const std::string& peer, int peer_port,
               const std::string& local, int local_port)
      : in_(in),
        out_(out),
        peer_(peer),
        local_(local),
        peer_port_(peer_port),
        local_port_(local_port) {}

  bool is_readable() const override { return !in_.empty(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size());
    std::copy_n(in_.data(), n, ptr);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_;
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_;
    port = local_port_;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view in_;
  std::string& out_;
  const std::string& peer_;
  const std::string& local_;
  int peer_port_;
  int local_port_;
};

// The library parses each request, reads its body, runs the router and
// writes the reply (compression, ranges, HEAD and its own error replies
// included); the server around it owns the sockets.
class Engine : public httplib::Server {
 public:
  Engine(const Router& router, const ServerLimits& limits);

  // Answers the one request in `in`; false when the connection must close.
  bool Answer(std::string_view in, std::string& out, const std::string& peer, int peer_port,
              const std::string& local, int local_port, bool close, RequestContext& context);
  const Router& router() const { return router_; }

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;
  void WithBody(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& read) const;

  Router router_;
};

Engine::Engine(const Router& router, const ServerLimits& limits) : router_(router) {
  set_keep_alive_max_count(kRequestsPerConnection);
  set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.idle_time).count()));
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    AddSecurityHeaders(res);
    if (current_context && current_context->force_close) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
  });
  // A reply decided before the body, and a request with neither
  // Content-Length nor Transfer-Encoding (which has no body), are answered
  // here at once.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (current_context && current_context->early) {
      res = *current_context->early;
      return HandlerResponse::Handled;
    }
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return HandlerResponse::Unhandled;
    }
    Dispatch(req, res);
    return HandlerResponse::Handled;
  });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& read) { WithBody(req, res, read); };
  const std::string any = "[\\s\\S]*";
  Get(any, dispatch);
  Post(any, with_body);
  Put(any, with_body);
  Delete(any, with_body);
  Patch(any, with_body);
  Options(any, dispatch);
}

bool Engine::Answer(std::string_view in, std::string& out, const std::string& peer, int peer_port,
                    const std::string& local, int local_port, bool close, RequestContext& context) {
  MemoryStream stream(in, out, peer, peer_port, local, local_port);
  current_context = &context;
  bool closed = false;
  bool ok = process_request(stream, close, closed, nullptr);
  current_context = nullptr;
  return ok && !closed && !close && !context.force_close;
}

void Engine::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  try {
    router_.Dispatch(req, res);
  } catch (const std::exception& e) {
    // The path is left out: it is the client's text, line feeds and all.
    platform::Log(
        fmt::format("⚠️  Ошибка обработки запроса: {}", e.what()));
    res = httplib::Response();
    ErrorReply(res, 500, "Internal Server Error");
  }
}

// Bodies are read here rather than by the library, which would answer a
// multipart body that it cannot parse with a bare 400 before the session
// check; such a body reaches the handlers as an empty one.
void Engine::WithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& read) const {
  httplib::Request full = req;
  bool ok;
  bool too_many_parts = false;
  if (req.is_multipart_form_data()) {
    const size_t max_parts = current_context ? current_context->max_parts : 0;
    httplib::MultipartFormDataMap::iterator part = full.files.end();
    ok = read(
        [&](const httplib::MultipartFormData& header) {
          if (max_parts && full.files.size() >= max_parts) {
            too_many_parts = true;
            return false;
          }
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
  if (too_many_parts) {
    res = httplib::Response();
    ErrorReply(res, 413, "Request Entity Too Large");
    if (current_context) current_context->force_close = true;
    return;
  }
  if (!ok) {
    full.files.clear();
    full.body.clear();
    res = httplib::Response();
  }
  Dispatch(full, res);
}

// The bytes of a reply that the server writes without the library: only for
// a head too large to be parsed.
std::string PlainReply(int status, const char* reason) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n\r\n",
      status, reason);
}

httplib::Response TooLarge() {
  httplib::Response res;
  ErrorReply(res, 413, "Request Entity Too Large");
  return res;
}

// Where a body that has fully arrived in `body` ends, or npos.
size_t CompleteBody(const RequestHead& head, std::string_view body, size_t max_body) {
  if (head.body == RequestHead::Body::kLength) {
    return body.size() >= head.length ? head.length : std::string::npos;
  }
  ChunkedScanner chunks(max_body);
  return chunks.Scan(body) == ChunkedScanner::State::kDone ? chunks.end() : std::string::npos;
}

struct Job {
  uint64_t id;
  int fd;
  std::string request;
  std::optional<httplib::Response> early;
  bool close;
  std::string peer;
  int peer_port;
  std::string local;
  int local_port;
};

struct Done {
  uint64_t id;
  int fd;
  std::string out;
  bool close;
};

// The state that workers share with the poller and that may outlive Serve
// while a worker finishes a request.
struct Shared {
  Shared(const Router& router, const ServerLimits& l) : limits(l), engine(router, l) {}

  const ServerLimits limits;
  Engine engine;
  int wake_fd = -1;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;    // guarded by mutex
  std::vector<Done> done;  // guarded by mutex
  bool stopping = false;   // guarded by mutex: no poller takes replies any more
  std::atomic<bool> stop{false};
  size_t running = 0;  // guarded by mutex: workers alive
  std::condition_variable gone;

  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() const {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  Done Run(Job& job) {
    RequestContext context;
    context.max_parts = limits.max_parts;
    if (job.early) context.early = &*job.early;
    Done reply{job.id, job.fd, {}, true};
    bool keep = engine.Answer(job.request, reply.out, job.peer, job.peer_port, job.local,
                              job.local_port, job.close, context);
    reply.close = !keep;
    return reply;
  }
};

void WorkerLoop(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  while (true) {
    shared->ready.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
    if (shared->stopping) break;
    Job job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    lock.unlock();
    Done done = shared->Run(job);
    lock.lock();
    if (shared->stopping) {
      ::close(done.fd);
      continue;
    }
    shared->done.push_back(std::move(done));
    shared->Wake();
  }
  --shared->running;
  shared->gone.notify_all();
}

// The peer's address as text; an IPv4 client of an IPv6 socket shows as IPv4.
void AddressText(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

enum class Phase { kHead, kBody, kBusy, kWriting, kLinger };

struct Connection {
  uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::kHead;
  bool idle = true;  // kHead with nothing received since the last request
  std::string in;
  size_t scanned = 0;
  std::optional<RequestHead> head;
  std::optional<ChunkedScanner> chunks;
  std::string out;
  size_t out_done = 0;
  bool close_after = false;
  bool watched = true;  // registered with the poller
  size_t requests = 0;
  size_t lingered = 0;
  Clock::time_point deadline;
  std::list<uint64_t>::iterator lru;  // valid unless kBusy
  std::string peer, local;
  int peer_port = 0, local_port = 0;
};

class Poller {
 public:
  Poller(std::shared_ptr<Shared> shared, int listen_fd, size_t max_connections)
      : shared_(std::move(shared)), listen_fd_(listen_fd), max_connections_(max_connections) {}
  ~Poller();

  bool Start(std::string& error);
  // Runs until `stop` is set; false when the listener failed.
  bool Run(const std::atomic<bool>& stop, std::string& error);
  void StartWorkers();

 private:
  void Accept();
  void Readable(Connection& c);
  void Writable(Connection& c);
  void Advance(Connection& c);
  void OnHead(Connection& c);
  void OnBody(Connection& c);
  size_t BodyLimit(const std::string& path) const {
    size_t own = shared_->engine.router().BodyLimit(path);
    return own ? own : shared_->limits.max_body;
  }
  void Submit(Connection& c, size_t consumed, std::string request,
              std::optional<httplib::Response> early, bool close);
  void Finish(Connection& c, std::string out, bool close);
  void Reply(Connection& c, std::string out);
  void Resume(Connection& c);
  void Close(Connection& c);
  void Expire();
  void Drain();
  bool Evict();
  void Watch(Connection& c, uint32_t events);
  void SetDeadline(Connection& c, Clock::time_point when);
  void Touch(Connection& c);
  void LogRarely(Clock::time_point& last, const std::string& line);
  int WaitMillis() const;

  std::shared_ptr<Shared> shared_;
  int listen_fd_;
  int epoll_fd_ = -1;
  size_t max_connections_;
  bool inline_jobs_ = false;  // no worker could start: the poller answers itself
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  std::list<uint64_t> lru_;  // not busy, least recently active first
  std::optional<Clock::time_point> accept_paused_until_;
  Clock::time_point last_accept_log_{}, last_full_log_{};
};

Poller::~Poller() {
  for (auto& [id, c] : connections_) {
    if (c->phase != Phase::kBusy) ::close(c->fd);
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool Poller::Start(std::string& error) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  shared_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || shared_->wake_fd < 0) {
    error = "epoll: " + ErrnoText(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerTag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, shared_->wake_fd, &ev);
  return true;
}

// A thread that cannot start is logged; the pool works with those it has,
// and without any the poller answers requests itself.
void Poller::StartWorkers() {
  size_t started = 0;
  std::string failure;
  for (size_t i = 0; i < shared_->limits.workers; ++i) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->running;
    }
    try {
      std::thread(WorkerLoop, shared_).detach();
      ++started;
    } catch (const std::exception& e) {
      std::lock_guard lock(shared_->mutex);
      --shared_->running;
      failure = e.what();
      break;
    }
  }
  if (started < shared_->limits.workers) {
    platform::Logf(
        "⚠️  Запущено потоков обработки запросов: {} из {}: "
        "{}",
        started, shared_->limits.workers, failure);
  }
  inline_jobs_ = started == 0;
}

int Poller::WaitMillis() const {
  auto now = Clock::now();
  auto next = now + std::chrono::seconds(1);
  if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
  if (accept_paused_until_) next = std::min(next, *accept_paused_until_);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(ms, 0));
}

bool Poller::Run(const std::atomic<bool>& stop, std::string& error) {
  epoll_event events[256];
  while (!stop) {
    int n = ::epoll_wait(epoll_fd_, events, 256, WaitMillis());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "epoll: " + ErrnoText(errno);
      return false;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag) {
        Accept();
        continue;
      }
      if (tag == kWakeTag) {
        uint64_t count;
        (void)!::read(shared_->wake_fd, &count, sizeof count);
        Drain();
        continue;
      }
      auto it = connections_.find(tag);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      if (c.phase == Phase::kWriting) {
        Writable(c);
      } else if (c.phase != Phase::kBusy) {
        Readable(c);
      }
    }
    if (accept_paused_until_ && Clock::now() >= *accept_paused_until_) {
      accept_paused_until_.reset();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerTag;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
    }
    Expire();
  }
  return true;
}

void Poller::LogRarely(Clock::time_point& last, const std::string& line) {
  auto now = Clock::now();
  if (last != Clock::time_point{} && now - last < std::chrono::minutes(1)) return;
  last = now;
  platform::Log(line);
}

void Poller::Accept() {
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      LogRarely(last_accept_log_,
                "⚠️  Ошибка приёма соединения: " + ErrnoText(err));
      // Out of descriptors or memory: free one by closing the longest idle
      // connection, or stop taking new ones for a moment.
      if ((err == EMFILE || err == ENFILE) && Evict()) continue;
      accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
      epoll_event ev{};
      ev.data.u64 = kListenerTag;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
      return;
    }
    if (connections_.size() >= max_connections_ && !Evict()) {
      // Every connection is waiting for a handler: nothing idle to give way.
      LogRarely(last_full_log_,
                fmt::format("⚠️  Достигнут предел соединений: {}",
                            max_connections_));
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->idle = false;  // a new connection's time for its head starts now
    AddressText(addr, c->peer, c->peer_port);
    sockaddr_storage local{};
    len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      AddressText(local, c->local, c->local_port);
    }
    Connection& ref = *c;
    connections_.emplace(ref.id, std::move(c));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ref.id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      connections_.erase(ref.id);
      continue;
    }
    ref.lru = lru_.insert(lru_.end(), ref.id);
    SetDeadline(ref, Clock::now() + shared_->limits.header_time);
  }
}

// Closes the connection that has been idle or stalled the longest.
bool Poller::Evict() {
  if (lru_.empty()) return false;
  Close(*connections_.at(lru_.front()));
  return true;
}

// No events at all takes the socket out of the poller: a hang-up would
// otherwise be reported again and again while a worker has the connection.
void Poller::Watch(Connection& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  if (events == 0) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
    return;
  }
  ::epoll_ctl(epoll_fd_, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
  c.watched = true;
}

void Poller::SetDeadline(Connection& c, Clock::time_point when) {
  deadlines_.erase({c.deadline, c.id});
  c.deadline = when;
  deadlines_.insert({when, c.id});
}

void Poller::Touch(Connection& c) { lru_.splice(lru_.end(), lru_, c.lru); }

void Poller::Close(Connection& c) {
  deadlines_.erase({c.deadline, c.id});
  if (c.phase != Phase::kBusy) lru_.erase(c.lru);
  ::close(c.fd);
  connections_.erase(c.id);
}

void Poller::Expire() {
  auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Close(*connections_.at(deadlines_.begin()->second));
  }
}

void Poller::Readable(Connection& c) {
  char buffer[kReadChunk];
  ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    Close(c);
    return;
  }
  Touch(c);
  if (c.phase == Phase::kLinger) {
    c.lingered += static_cast<size_t>(n);
    if (c.lingered > kLingerBytes) Close(c);
    return;
  }
  c.in.append(buffer, static_cast<size_t>(n));
  Advance(c);
}

void Poller::Advance(Connection& c) {
  if (c.phase == Phase::kHead) {
    if (c.in.empty()) return;
    if (c.idle) {
      c.idle = false;
      SetDeadline(c, Clock::now() + shared_->limits.header_time);
    }
    OnHead(c);
  } else if (c.phase == Phase::kBody) {
    OnBody(c);
  }
}

void Poller::OnHead(Connection& c) {
  const ServerLimits& limits = shared_->limits;
  size_t end = FindHeadEnd(c.in, c.scanned);
  if (end == std::string::npos) {
    if (c.in.size() > limits.max_head) Reply(c, PlainReply(431, "Request Header Fields Too Large"));
    return;
  }
  if (end > limits.max_head) {
    Reply(c, PlainReply(431, "Request Header Fields Too Large"));
    return;
  }
  RequestHead head;
  switch (ParseHead(std::string_view(c.in).substr(0, end), head)) {
    case HeadError::kNone:
      break;
    case HeadError::kUnparsable:
      // The library answers what it cannot parse; the request's end is unknown.
      Submit(c, c.in.size(), c.in.substr(0, end), std::nullopt, true);
      return;
    case HeadError::kBadFraming: {
      httplib::Response bad;
      bad.status = 400;
      Submit(c, c.in.size(), head.Text(false), std::move(bad), true);
      return;
    }
  }
  if (head.body == RequestHead::Body::kNone) {
    std::string text = head.Text(true);
    Submit(c, end, std::move(text), std::nullopt, false);
    return;
  }
  // The gate decides on the headers alone: a refused request's body is
  // never read. When it has already arrived, it is dropped and the
  // connection stays; otherwise the connection closes after the reply.
  httplib::Request req;
  req.method = head.method;
  req.target = head.target;
  req.path = head.path;
  req.headers = head.headers;
  req.remote_addr = c.peer;
  req.remote_port = c.peer_port;
  httplib::Response refusal;
  if (!shared_->engine.router().Admit(req, refusal)) {
    size_t body_end = CompleteBody(head, std::string_view(c.in).substr(end), limits.max_body);
    std::string text = head.Text(false);
    if (body_end == std::string::npos) {
      Submit(c, c.in.size(), std::move(text), std::move(refusal), true);
    } else {
      Submit(c, end + body_end, std::move(text), std::move(refusal), false);
    }
    return;
  }
  const size_t max_body = BodyLimit(head.path);
  if (head.body == RequestHead::Body::kLength && head.length > max_body) {
    Submit(c, c.in.size(), head.Text(false), TooLarge(), true);
    return;
  }
  if (head.expect_continue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  c.head = std::move(head);
  if (c.head->body == RequestHead::Body::kChunked) c.chunks.emplace(max_body);
  c.phase = Phase::kBody;
  SetDeadline(c, Clock::now() + limits.body_time);
  OnBody(c);
}

void Poller::OnBody(Connection& c) {
  const RequestHead& head = *c.head;
  std::string_view body = std::string_view(c.in).substr(head.size);
  size_t body_end = std::string::npos;
  if (head.body == RequestHead::Body::kLength) {
    if (body.size() >= head.length) body_end = head.length;
  } else {
    switch (c.chunks->Scan(body)) {
      case ChunkedScanner::State::kMore:
        break;
      case ChunkedScanner::State::kDone:
        body_end = c.chunks->end();
        break;
      case ChunkedScanner::State::kBad: {
        httplib::Response bad;
        bad.status = 400;
        Submit(c, c.in.size(), head.Text(false), std::move(bad), true);
        return;
      }
      case ChunkedScanner::State::kTooLarge:
        Submit(c, c.in.size(), head.Text(false), TooLarge(), true);
        return;
    }
  }
  if (body_end == std::string::npos) return;
  std::string request = head.Text(true);
  request.append(body.substr(0, body_end));
  Submit(c, head.size + body_end, std::move(request), std::nullopt, false);
}

void Poller::Submit(Connection& c, size_t consumed, std::string request,
                    std::optional<httplib::Response> early, bool close) {
  c.in.erase(0, consumed);
  c.scanned = 0;
  c.head.reset();
  c.chunks.reset();
  c.close_after = close;
  if (++c.requests >= kRequestsPerConnection) close = true;
  Job job{c.id,        c.fd,    std::move(request), std::move(early), close, c.peer,
          c.peer_port, c.local, c.local_port};
  deadlines_.erase({c.deadline, c.id});
  lru_.erase(c.lru);
  c.phase = Phase::kBusy;
  Watch(c, 0);
  if (inline_jobs_) {
    Done done = shared_->Run(job);
    Finish(c, std::move(done.out), done.close || close);
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
  }
  shared_->ready.notify_one();
}

void Poller::Drain() {
  std::vector<Done> done;
  {
    std::lock_guard lock(shared_->mutex);
    done.swap(shared_->done);
  }
  for (Done& d : done) {
    auto it = connections_.find(d.id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    Finish(c, std::move(d.out), d.close || c.close_after);
  }
}

// A worker's reply: the poller sends it (without waiting on a slow reader)
// and goes on with the connection.
void Poller::Finish(Connection& c, std::string out, bool close) {
  c.phase = Phase::kWriting;
  c.lru = lru_.insert(lru_.end(), c.id);
  c.close_after = close;
  c.out = std::move(out);
  c.out_done = 0;
  SetDeadline(c, Clock::now() + shared_->limits.body_time);
  Writable(c);
}

// A reply of the server's own, after which the connection closes.
void Poller::Reply(Connection& c, std::string out) {
  c.in.clear();
  c.phase = Phase::kWriting;
  c.close_after = true;
  c.out = std::move(out);
  c.out_done = 0;
  SetDeadline(c, Clock::now() + shared_->limits.body_time);
  Writable(c);
}

void Poller::Writable(Connection& c) {
  while (c.out_done < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(c, EPOLLOUT);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close(c);
      return;
    }
    c.out_done += static_cast<size_t>(n);
    Touch(c);
    SetDeadline(c, Clock::now() + shared_->limits.body_time);
  }
  std::string().swap(c.out);
  Resume(c);
}

void Poller::Resume(Connection& c) {
  if (c.close_after) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::kLinger;
    c.in.clear();
    Watch(c, EPOLLIN);
    SetDeadline(c, Clock::now() + kLingerTime);
    return;
  }
  c.phase = Phase::kHead;
  c.idle = c.in.empty();
  if (c.idle && c.in.capacity() > kReadChunk) std::string().swap(c.in);
  Watch(c, EPOLLIN);
  SetDeadline(c, Clock::now() + (c.idle ? shared_->limits.idle_time : shared_->limits.header_time));
  Advance(c);
}

// Binds and listens on the first address of `host`:`port` that takes it.
int Listen(const std::string& host, int port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = fmt::format("lookup {}: {}", host, LowerFirst(::gai_strerror(rc)));
    return -1;
  }
  error = "bind: failed";
  int listening = -1;
  for (addrinfo* ai = found; ai && listening < 0; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      error = "socket: " + ErrnoText(errno);
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second panel bind the
    // port that a running one holds.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = "bind: " + ErrnoText(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      error = "listen: " + ErrnoText(errno);
    } else {
      listening = fd;
      continue;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return listening;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  std::string ip;
  int port = -1;
  AddressText(addr, ip, port);
  return port;
}

// The connection cap stays well below the descriptor limit, so that the
// panel's own files and host commands always find a descriptor.
size_t ConnectionCap(size_t wanted) {
  size_t limit = platform::DescriptorLimit();
  size_t reserve = std::max(kReservedDescriptors, limit / 4);
  size_t room = limit > reserve ? limit - reserve : 1;
  return std::max<size_t>(1, std::min(wanted, room));
}

}  // namespace

Status Serve(const Router& router, const std::string& listen_address, OnListening on_listening,
             const ServerLimits& limits) {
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

  std::string error;
  int listen_fd = Listen(host, static_cast<int>(*port), error);
  if (listen_fd < 0) return Fail(fmt::format("listen tcp {}: {}", listen_address, error));

  auto shared = std::make_shared<Shared>(router, limits);
  bool ok;
  {
    Poller poller(shared, listen_fd, ConnectionCap(limits.max_connections));
    ok = poller.Start(error);
    if (ok) {
      poller.StartWorkers();
      if (on_listening) {
        std::weak_ptr<Shared> weak = shared;
        on_listening(BoundPort(listen_fd), [weak] {
          if (auto alive = weak.lock(); alive && !alive->stop.exchange(true)) alive->Wake();
        });
      }
      ok = poller.Run(shared->stop, error);
    }
  }
  ::close(listen_fd);
  // Workers finish the request in hand; one that takes longer keeps the
  // shared state alive until it ends.
  {
    std::unique_lock lock(shared->mutex);
    shared->stopping = true;
    for (const Job& job : shared->jobs) ::close(job.fd);
    for (const Done& done : shared->done) ::close(done.fd);
    shared->jobs.clear();
    shared->done.clear();
    shared->ready.notify_all();
    shared->gone.wait_for(lock, std::chrono::seconds(2), [&] { return shared->running == 0; });
  }
  if (!ok) return Fail(fmt::format("accept tcp {}: {}", listen_address, error));
  return {};
}

}  // namespace tunlark::server
