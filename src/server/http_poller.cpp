#include "server/http_poller.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/log.h"
#include "server/http_listen.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

constexpr size_t kRequestsPerConnection = 1000000;
// After a reply that closes the connection, what the client still sends is
// read and dropped for a moment, so that the close does not reset the
// connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// A reply gets the stall limit for each MiB it holds, counted from its start:
// progress does not renew it, so a reader that takes a byte now and then
// cannot keep a reply in memory for long.
constexpr size_t kReplyUnit = 1024 * 1024;
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = 1;

// The bytes of a reply that the server writes without a request: only for
// a head too large to be parsed.
std::string PlainReply(int status, const char* reason) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n\r\n",
      status, reason);
}

httplib::Response Refusal(int status, const std::string& message) {
  httplib::Response res;
  ErrorReply(res, status, message);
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

}  // namespace

Poller::Poller(std::shared_ptr<WorkerPool> pool, int listen_fd, size_t max_connections)
    : pool_(std::move(pool)),
      limits_(pool_->limits()),
      listen_fd_(listen_fd),
      max_connections_(max_connections) {}

Poller::~Poller() {
  for (auto& [id, c] : connections_) {
    if (c->phase != Phase::kBusy && c->phase != Phase::kGating) ::close(c->fd);
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool Poller::Start(std::string& error) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0 || pool_->wake_fd() < 0) {
    error = "epoll: " + ErrnoText(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerTag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pool_->wake_fd(), &ev);
  return true;
}

// Without any worker the poller answers requests itself.
void Poller::StartWorkers() { inline_jobs_ = pool_->Start(pool_) == 0; }

int Poller::WaitMillis() const {
  auto now = pool_->clock().Steady();
  auto next = now + std::chrono::seconds(1);
  if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
  if (accept_paused_until_) next = std::min(next, *accept_paused_until_);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(ms, 0));
}

bool Poller::Run(std::string& error) {
  epoll_event events[256];
  while (!pool_->stop) {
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
        (void)!::read(pool_->wake_fd(), &count, sizeof count);
        Drain();
        continue;
      }
      auto it = connections_.find(tag);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      if (c.phase == Phase::kWriting) {
        Writable(c);
      } else if (c.phase != Phase::kBusy && c.phase != Phase::kGating) {
        Readable(c);
      }
    }
    if (accept_paused_until_ && pool_->clock().Steady() >= *accept_paused_until_) {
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
  auto now = pool_->clock().Steady();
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
      // Out of descriptors or memory: free one by closing an idle
      // connection, or stop taking new ones for a moment.
      if ((err == EMFILE || err == ENFILE) && Evict()) continue;
      accept_paused_until_ = pool_->clock().Steady() + std::chrono::milliseconds(100);
      epoll_event ev{};
      ev.data.u64 = kListenerTag;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
      return;
    }
    auto ends = std::make_shared<Endpoints>();
    AddressText(addr, ends->peer, ends->peer_port);
    // One address makes room among its own connections; at the cap of all,
    // the address that holds the most gives way.
    PeerConnections& peer = peers_[ends->peer];
    if (peer.count >= limits_.max_per_address && !EvictFrom(peer)) {
      if (peer.count == 0) peers_.erase(ends->peer);
      ::close(fd);
      continue;
    }
    if (connections_.size() >= max_connections_ && !Evict()) {
      // Every connection is waiting for a handler: nothing idle to give way.
      LogRarely(last_full_log_,
                fmt::format("⚠️  Достигнут предел соединений: {}",
                            max_connections_));
      if (peer.count == 0) peers_.erase(ends->peer);
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_storage local{};
    len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      AddressText(local, ends->local, ends->local_port);
    }
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->idle = false;  // a new connection's time for its head starts now
    c->ends = std::move(ends);
    Connection& ref = *c;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ref.id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      if (peer.count == 0) peers_.erase(ref.ends->peer);
      continue;
    }
    ref.peer = &peer;
    ++peer.count;
    connections_.emplace(ref.id, std::move(c));
    ref.lru = peer.lru.insert(peer.lru.end(), ref.id);
    ref.listed = true;
    SetDeadline(ref, pool_->clock().Steady() + limits_.header_time);
  }
}

// Closes the connection of `peer` that has been idle or stalled the longest.
bool Poller::EvictFrom(PeerConnections& peer) {
  if (peer.lru.empty()) return false;
  Close(*connections_.at(peer.lru.front()));
  return true;
}

// The address that holds the most connections gives up its longest idle.
bool Poller::Evict() {
  PeerConnections* most = nullptr;
  for (auto& [address, peer] : peers_) {
    if (!peer.lru.empty() && (!most || peer.count > most->count)) most = &peer;
  }
  return most && EvictFrom(*most);
}

void Poller::List(Connection& c) {
  if (c.listed) return;
  c.peer->lru.splice(c.peer->lru.end(), c.peer->busy, c.lru);
  c.listed = true;
}

void Poller::Unlist(Connection& c) {
  if (!c.listed) return;
  c.peer->busy.splice(c.peer->busy.end(), c.peer->lru, c.lru);
  c.listed = false;
}

void Poller::ReleaseBudget(Connection& c) {
  open_bodies_ -= c.budget;
  c.budget = 0;
}

// No events at all takes the socket out of the poller: a hang-up would
// otherwise be reported again and again while a worker has the connection.
void Poller::Watch(Connection& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  if (events == 0) {
    if (c.watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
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

void Poller::ClearDeadline(Connection& c) { deadlines_.erase({c.deadline, c.id}); }

void Poller::Touch(Connection& c) {
  if (c.listed) c.peer->lru.splice(c.peer->lru.end(), c.peer->lru, c.lru);
}

void Poller::Close(Connection& c) {
  ClearDeadline(c);
  (c.listed ? c.peer->lru : c.peer->busy).erase(c.lru);
  ReleaseBudget(c);
  ::close(c.fd);
  PeerConnections* peer = c.peer;
  std::string address = c.ends->peer;
  connections_.erase(c.id);
  if (--peer->count == 0) peers_.erase(address);
}

void Poller::Expire() {
  auto now = pool_->clock().Steady();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Connection& c = *connections_.at(deadlines_.begin()->second);
    if (c.phase == Phase::kWriting) {
      // A reply past its time is dropped with what the kernel still holds
      // of it, rather than trickled out after the close.
      linger abort{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    Close(c);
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
      SetDeadline(c, pool_->clock().Steady() + limits_.header_time);
    }
    OnHead(c);
  } else if (c.phase == Phase::kBody) {
    OnBody(c);
  }
}

void Poller::OnHead(Connection& c) {
  size_t end = FindHeadEnd(c.in, c.scanned);
  if (end == std::string::npos) {
    if (c.in.size() > limits_.max_head)
      Reply(c, PlainReply(431, "Request Header Fields Too Large"));
    return;
  }
  if (end > limits_.max_head) {
    Reply(c, PlainReply(431, "Request Header Fields Too Large"));
    return;
  }
  RequestHead head;
  HeadError error = ParseHead(std::string_view(c.in).substr(0, end), head);
  if (error == HeadError::kUnparsable) {
    // The request's end is unknown: the connection closes after the 400.
    Answer(c, c.in.size(), std::nullopt, true, error);
    return;
  }
  if (error == HeadError::kBadFraming) {
    httplib::Response bad;
    bad.status = 400;
    Answer(c, c.in.size(), std::move(bad), true);
    return;
  }
  if (error != HeadError::kNone || head.body == RequestHead::Body::kNone) {
    // A head that only gets its 400 or 414 keeps the connection when it
    // has no body to skip.
    Job job;
    job.head = std::move(head);
    job.error = error;
    job.close = error != HeadError::kNone && job.head.body != RequestHead::Body::kNone;
    Submit(c, job.close ? c.in.size() : end, std::move(job));
    return;
  }
  // The gate decides on the headers alone, on a worker: a refused request's
  // body is never read. When it has already arrived, it is dropped and the
  // connection stays; otherwise the connection closes after the reply.
  size_t body_end = CompleteBody(head, std::string_view(c.in).substr(end), limits_.max_body);
  c.head_size = end;
  c.framing = head.body;
  c.length = head.length;
  c.expect_continue = head.expect_continue;
  Job job;
  job.kind = Job::Kind::kGate;
  job.close_if_refused = body_end == std::string::npos;
  c.refusal_consumed = job.close_if_refused ? c.in.size() : end + body_end;
  job.head = std::move(head);
  Submit(c, 0, std::move(job));
}

void Poller::OnAdmitted(Connection& c, Done& done) {
  c.request = std::move(done.request);
  c.in.erase(0, c.head_size);
  c.scanned = 0;
  c.phase = Phase::kHead;
  Watch(c, EPOLLIN);
  List(c);
  const size_t max_body = pool_->router().BodyLimit(c.request->path, limits_.max_body);
  if (c.framing == RequestHead::Body::kLength && c.length > max_body) {
    Answer(c, c.in.size(), Refusal(413, "Request Entity Too Large"), true);
    return;
  }
  if (done.admission == Admission::kOpen) {
    // Bodies that no session vouches for share one budget; past it a new
    // one is refused before it is read.
    const size_t wanted = c.framing == RequestHead::Body::kLength ? c.length : max_body;
    if (open_bodies_ + wanted > limits_.open_body_budget) {
      Answer(c, c.in.size(), Refusal(503, "Service Unavailable"), true);
      return;
    }
    c.budget = wanted;
    open_bodies_ += wanted;
  }
  if (c.expect_continue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)!::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (c.framing == RequestHead::Body::kChunked) c.chunks.emplace(max_body);
  c.phase = Phase::kBody;
  SetDeadline(c, pool_->clock().Steady() + limits_.body_time);
  OnBody(c);
}

void Poller::OnBody(Connection& c) {
  std::string_view body = c.in;
  size_t body_end = std::string::npos;
  if (c.framing == RequestHead::Body::kLength) {
    if (body.size() >= c.length) body_end = c.length;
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
        Answer(c, c.in.size(), std::move(bad), true);
        return;
      }
      case ChunkedScanner::State::kTooLarge:
        Answer(c, c.in.size(), Refusal(413, "Request Entity Too Large"), true);
        return;
    }
  }
  if (body_end == std::string::npos) return;
  Job job;
  job.framing = c.framing;
  job.body = c.in.substr(0, body_end);
  Submit(c, body_end, std::move(job));
}

// A reply decided here, for the request in hand (admitted or not).
void Poller::Answer(Connection& c, size_t consumed, std::optional<httplib::Response> early,
                    bool close, HeadError error) {
  Job job;
  job.early = std::move(early);
  job.close = close;
  job.error = error;
  Submit(c, consumed, std::move(job));
}

void Poller::Submit(Connection& c, size_t consumed, Job job) {
  c.in.erase(0, consumed);
  if (job.kind == Job::Kind::kAnswer) {
    c.scanned = 0;
    c.chunks.reset();
    job.request = std::move(c.request);
    if (++c.requests >= kRequestsPerConnection) job.close = true;
  }
  ReleaseBudget(c);
  job.id = c.id;
  job.fd = c.fd;
  job.ends = c.ends;
  ClearDeadline(c);
  Unlist(c);
  c.phase = job.kind == Job::Kind::kGate ? Phase::kGating : Phase::kBusy;
  Watch(c, 0);
  if (inline_jobs_) {
    Done done = pool_->Run(job);
    Finish(c, done);
    return;
  }
  pool_->Push(std::move(job));
}

void Poller::Drain() {
  for (Done& done : pool_->TakeDone()) {
    auto it = connections_.find(done.id);
    if (it == connections_.end()) continue;
    Finish(*it->second, done);
  }
}

// A worker's answer: it sent what the socket took; the poller sends the rest
// (without waiting on a slow reader) and goes on with the connection.
void Poller::Finish(Connection& c, Done& done) {
  switch (done.kind) {
    case Done::Kind::kAdmitted:
      OnAdmitted(c, done);
      return;
    case Done::Kind::kFailed:
      c.phase = Phase::kWriting;
      Close(c);
      return;
    case Done::Kind::kSent:
    case Done::Kind::kPartial:
      break;
  }
  if (done.refused) {
    c.in.erase(0, std::min(c.refusal_consumed, c.in.size()));
    c.scanned = 0;
  }
  c.close_after = done.close;
  List(c);
  if (done.kind == Done::Kind::kSent) {
    c.phase = Phase::kWriting;
    Resume(c);
    return;
  }
  c.phase = Phase::kWriting;
  c.out = std::move(done.reply);
  c.out_done = done.sent;
  const size_t units = std::max<size_t>(1, (c.out.size() + kReplyUnit - 1) / kReplyUnit);
  SetDeadline(c, done.started + limits_.body_time * static_cast<long>(units));
  Watch(c, EPOLLOUT);
}

// A reply of the server's own, after which the connection closes.
void Poller::Reply(Connection& c, std::string out) {
  c.in.clear();
  c.phase = Phase::kWriting;
  c.close_after = true;
  c.out = WireReply();
  c.out.head = std::move(out);
  c.out_done = 0;
  SetDeadline(c, pool_->clock().Steady() + limits_.body_time);
  Writable(c);
}

void Poller::Writable(Connection& c) {
  auto sent = SendSome(c.fd, c.out, c.out_done);
  if (!sent) {
    Close(c);
    return;
  }
  if (*sent > c.out_done) Touch(c);
  c.out_done = *sent;
  if (c.out_done < c.out.size()) {
    Watch(c, EPOLLOUT);
    return;
  }
  c.out = WireReply();
  Resume(c);
}

void Poller::Resume(Connection& c) {
  if (c.close_after) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::kLinger;
    c.in.clear();
    Watch(c, EPOLLIN);
    SetDeadline(c, pool_->clock().Steady() + kLingerTime);
    return;
  }
  c.phase = Phase::kHead;
  c.idle = c.in.empty();
  if (c.idle && c.in.capacity() > kReadChunk) std::string().swap(c.in);
  Watch(c, EPOLLIN);
  SetDeadline(c, pool_->clock().Steady() + (c.idle ? limits_.idle_time : limits_.header_time));
  Advance(c);
}

}  // namespace tunlark::server
