/*
 * The worker side of the server: threads take jobs from a queue, run the router and send as much
 * of each reply as the socket takes at once. A job either goes through the gate, which refuses a
 * request or hands it back for its body, or is answered in full. Results go into a second queue,
 * and an eventfd tells the poller to collect them. The descriptor of a connection travels with its
 * Job and then its Done, so whoever holds one of these when the pool stops has to close it.
 */
#include "server/http_workers.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/log.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

bool TakesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The further methods may come with a body, which is then read, but unlike those of TakesBody they
// get a 400 when it is unreadable.
bool ReadsBody(const std::string& method) {
  return TakesBody(method) || method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

std::optional<size_t> SendSome(int fd, const WireReply& reply, size_t offset) {
  const size_t total = reply.size();
  while (offset < total) {
    // Head and body go out in one call without being joined first. The const_casts are needed
    // because iovec has no const form; sendmsg only reads.
    iovec parts[2];
    int count = 0;
    const std::string_view body = reply.body();
    if (offset < reply.head.size()) {
      parts[count++] = {const_cast<char*>(reply.head.data()) + offset, reply.head.size() - offset};
      if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      // Past the head the offset counts into the body: with a head of 200 bytes, offset 250 goes
      // on at body byte 50.
      size_t at = offset - reply.head.size();
      parts[count++] = {const_cast<char*>(body.data()) + at, body.size() - at};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end the
    // process; MSG_DONTWAIT gives EAGAIN when the socket is full, and the offset reached so far is
    // returned.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return offset;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    offset += static_cast<size_t>(n);
  }
  return offset;
}

// Router and limits are copied into the pool, because a worker may still need them after Serve has
// returned; the clock is kept by reference.
WorkerPool::WorkerPool(const platform::Clock& clock, const Router& router,
                       const HttpLimits& limits)
    : clock_(clock),
      router_(router),
      limits_(limits),
      keep_alive_(KeepAliveValue(limits.idle_time)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

WorkerPool::~WorkerPool() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void WorkerPool::Wake() const {
  // Adds 1 to the eventfd's counter, so several calls before a read merge into one wake-up.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// A thread that cannot start is logged; the pool works with those it has.
size_t WorkerPool::Start(std::shared_ptr<WorkerPool> self) {
  size_t started = 0;
  std::string failure;
  for (size_t i = 0; i < limits_.workers; ++i) {
    {
      platform::MutexLock lock(mutex_);
      // Counted before the thread exists, so that a worker which ends at once cannot lower
      // `running_` before it was raised; a failed start takes the count back.
      ++running_;
    }
    try {
      // The thread's copy of `self` keeps the pool alive until its Loop returns. Detached threads
      // cannot be joined, so Stop waits for `running_` instead.
      std::thread([self] { self->Loop(); }).detach();
      ++started;
    } catch (const std::exception& e) {
      platform::MutexLock lock(mutex_);
      --running_;
      failure = e.what();
      break;
    }
  }
  if (started < limits_.workers) {
    platform::Logf(
        "⚠️  Запущено потоков обработки запросов: {} из {}: {}",
        started, limits_.workers, failure);
  }
  return started;
}

void WorkerPool::Push(Job job) {
  {
    platform::MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken worker does not run straight into it.
  ready_.notify_one();
}

std::vector<Done> WorkerPool::TakeDone() {
  std::vector<Done> done;
  platform::MutexLock lock(done_mutex_);
  done.swap(done_);
  // Reset under the same lock as the swap: a reply added afterwards wakes the poller anew. wake_fd
  // has to be read before this call, or that new wake-up could be swallowed.
  woken_ = false;
  return done;
}

void WorkerPool::Loop() {
  while (true) {
    std::optional<Job> job;
    {
      platform::MutexLock lock(mutex_);
      while (!stopping_ && jobs_.empty()) ready_.wait(mutex_);
      // Checked before the queue, so no further job is taken once Stop has begun.
      if (stopping_) {
        --running_;
        gone_.notify_all();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without a lock, so a slow handler holds up neither the queue nor the replies of other
    // workers.
    Done done = Run(*job);
    platform::MutexLock lock(done_mutex_);
    // Stop has already emptied `done_` and nobody will collect this reply, so the worker closes
    // the connection itself.
    if (closed_) {
      ::close(done.fd);
      continue;
    }
    done_.push_back(std::move(done));
    // One wake-up takes every reply that is in by then.
    if (!woken_) Wake();
    woken_ = true;
  }
}

// Workers finish the request in hand; one that takes longer keeps the pool
// alive until it ends.
void WorkerPool::Stop() {
  {
    // This lock is released before `mutex_` is taken; neither Stop nor Loop ever holds both, which
    // rules out a deadlock between them.
    platform::MutexLock lock(done_mutex_);
    closed_ = true;
    for (const Done& done : done_) ::close(done.fd);
    done_.clear();
  }
  platform::MutexLock lock(mutex_);
  stopping_ = true;
  for (const Job& job : jobs_) ::close(job.fd);
  jobs_.clear();
  ready_.notify_all();
  // One fixed deadline for all workers, so being woken by each one that ends does not lengthen the
  // wait beyond two seconds.
  auto until = clock_.Steady() + std::chrono::seconds(2);
  while (running_ > 0 && gone_.wait_until(mutex_, until) != std::cv_status::timeout) {
  }
}

Done WorkerPool::Run(Job& job) const {
  return job.kind == Job::Kind::kGate ? Gate(job) : Answer(job);
}

Done WorkerPool::Gate(Job& job) const {
  auto req = std::make_unique<httplib::Request>();
  BuildRequest(std::move(job.head), *job.ends, *req);
  httplib::Response refusal;
  Admission admission = router_.Check(*req, refusal);
  if (admission == Admission::kRefused) {
    // A refusal is sent at once through Answer, as an early reply. If the body has not all arrived
    // the connection closes, since the bytes still to come would otherwise be read as the next
    // request.
    job.request = std::move(req);
    job.early = std::move(refusal);
    job.close = job.close_if_refused;
    Done done = Answer(job);
    done.refused = true;
    return done;
  }
  // Nothing is sent for an admitted request: it goes back to the poller, and a later job brings it
  // here again in `request`.
  Done done;
  done.kind = Done::Kind::kAdmitted;
  done.id = job.id;
  done.fd = job.fd;
  done.admission = admission;
  done.request = std::move(req);
  return done;
}

Done WorkerPool::Answer(Job& job) const {
  httplib::Request built;
  // A request that is already built has been through the gate, so it is not built again, and below
  // it goes to DispatchAdmitted.
  const bool admitted = job.request != nullptr;
  httplib::Request& req = admitted ? *job.request : built;
  if (!admitted) BuildRequest(std::move(job.head), *job.ends, req);
  httplib::Response res;
  ReplyClose close{job.close, false};
  if (job.error != HeadError::kNone) {
    res.status = job.error == HeadError::kUriTooLong ? 414 : 400;
    return Send(job, req, res, nullptr, false, close);
  }
  if (req.has_header("Range")) {
    if (!ParseRanges(req.get_header_value("Range"), req.ranges)) {
      res.status = 416;
      return Send(job, req, res, nullptr, false, close);
    }
    // Several ranges would make a reply many times the body's size: the
    // whole body answers them.
    if (req.ranges.size() > 1) req.ranges.clear();
  }
  if (job.early) {
    res = std::move(*job.early);
    return Send(job, req, res, nullptr, true, close);
  }
  // Either header announces a body; without one, ReadBody is skipped and the body stays empty.
  const bool framed = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (framed && !ReadsBody(req.method)) {
    res.status = 400;
    return Send(job, req, res, nullptr, false, close);
  }
  if (framed) {
    // The limit may differ by path; it also caps what a compressed body may grow to.
    const size_t cap = router_.BodyLimit(req.path, limits_.max_body);
    BodyRead read = ReadBody(job.framing, std::move(job.body), limits_.max_parts, cap, req);
    if (read == BodyRead::kTooManyParts) {
      ErrorReply(res, 413, "Request Entity Too Large");
      close.force_close = true;
      return Send(job, req, res, nullptr, true, close);
    }
    if (read == BodyRead::kUnreadable) {
      // A body that cannot be read reaches a handler as an empty one, so
      // that the session check answers first.
      if (!TakesBody(req.method)) {
        res.status = 400;
        return Send(job, req, res, nullptr, false, close);
      }
      req.body.clear();
      req.files.clear();
    }
  }
  KeptCapture capture;
  try {
    if (admitted) {
      router_.DispatchAdmitted(req, res);
    } else {
      router_.Dispatch(req, res);
    }
  } catch (const std::exception& e) {
    // The path is left out: it is the client's text, line feeds and all.
    platform::Log(
        fmt::format("⚠️  Ошибка обработки запроса: {}", e.what()));
    // Drops the headers and body that the handler had set before it threw, and the Take below
    // drops a kept body in the same way.
    res = httplib::Response();
    (void)capture.Take();
    ErrorReply(res, 500, "Internal Server Error");
  }
  return Send(job, req, res, capture.Take(), true, close);
}

Done WorkerPool::Send(Job& job, httplib::Request& req, httplib::Response& res,
                      std::shared_ptr<const KeptBody> kept, bool routed, ReplyClose close) const {
  Done done;
  done.id = job.id;
  done.fd = job.fd;
  WriteReply(req, res, std::move(kept), routed, close, keep_alive_, done.reply);
  const std::string connection = req.get_header_value("Connection");
  // HTTP/1.0 closes unless the client asks to keep the connection, while later versions keep it
  // unless told to close. The version is looked at only when the head was parsed.
  done.close =
      close.close || close.force_close || connection == "close" ||
      (job.error == HeadError::kNone && req.version == "HTTP/1.0" && connection != "Keep-Alive");
  done.started = clock_.Steady();
  auto sent = SendSome(job.fd, done.reply, 0);
  if (!sent) {
    done.kind = Done::Kind::kFailed;
  } else if (*sent < done.reply.size()) {
    done.kind = Done::Kind::kPartial;
    // If the socket took 3000 of 5000 bytes, `sent` is 3000 and the poller goes on from there with
    // the same reply.
    done.sent = *sent;
  } else {
    done.kind = Done::Kind::kSent;
    // Gives up the reply here, so that a finished one does not wait in the queue with its body.
    done.reply = WireReply();
  }
  return done;
}

}  // namespace tunlark::server
