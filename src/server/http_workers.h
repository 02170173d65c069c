#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "server/http_framing.h"
#include "server/http_reply.h"
#include "server/http_request.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace tunlark::server {

using Clock = std::chrono::steady_clock;

// A piece of work the poller hands to a worker: the gate of a request whose
// body is still to come, or a whole request to answer.
struct Job {
  enum class Kind { kGate, kAnswer };
  Kind kind = Kind::kAnswer;
  uint64_t id = 0;
  int fd = -1;
  std::shared_ptr<const Endpoints> ends;
  HeadError error = HeadError::kNone;         // a head that only gets its 400 or 414
  RequestHead head;                           // unless `request` is set
  std::unique_ptr<httplib::Request> request;  // built by an earlier gate job
  RequestHead::Body framing = RequestHead::Body::kNone;
  std::string body;                        // as framed on the wire
  std::optional<httplib::Response> early;  // a reply decided before the handler
  bool close = false;                      // the connection closes after the reply
  bool close_if_refused = false;           // for kGate: the body has not all arrived
};

// What a worker hands back.
struct Done {
  enum class Kind {
    kSent,      // the whole reply went out
    kPartial,   // the socket took `sent` bytes of `reply`; the poller sends the rest
    kFailed,    // the connection broke
    kAdmitted,  // a gate admitted the request: `request` goes on to its body
  };
  Kind kind = Kind::kSent;
  uint64_t id = 0;
  int fd = -1;
  WireReply reply;
  size_t sent = 0;
  bool close = false;
  bool refused = false;  // the reply is a gate's refusal
  Admission admission = Admission::kOpen;
  std::unique_ptr<httplib::Request> request;
  Clock::time_point started;
};

// Sends what it can of `reply` from byte `offset` without waiting; returns
// the new offset, or nothing when the connection broke.
std::optional<size_t> SendSome(int fd, const WireReply& reply, size_t offset);

// The state that workers share with the poller and that may outlive Serve
// while a worker finishes a request.
class WorkerPool {
 public:
  // `clock` must outlive the pool.
  WorkerPool(const platform::Clock& clock, const Router& router, const HttpLimits& limits);
  ~WorkerPool();

  const platform::Clock& clock() const { return clock_; }
  const HttpLimits& limits() const { return limits_; }
  const Router& router() const { return router_; }
  int wake_fd() const { return wake_fd_; }

  // Starts the threads; how many started (a failure is logged).
  size_t Start(std::shared_ptr<WorkerPool> self);
  void Push(Job job) TL_EXCLUDES(mutex_);
  std::vector<Done> TakeDone() TL_EXCLUDES(done_mutex_);
  // Runs a job on the calling thread.
  Done Run(Job& job) const;

  // Serve is over: jobs and replies not taken are closed, workers end.
  void Stop() TL_EXCLUDES(mutex_, done_mutex_);
  void Wake() const;

  std::atomic<bool> stop{false};

 private:
  void Loop() TL_EXCLUDES(mutex_, done_mutex_);
  Done Answer(Job& job) const;
  Done Gate(Job& job) const;
  Done Send(Job& job, httplib::Request& req, httplib::Response& res,
            std::shared_ptr<const KeptBody> kept, bool routed, ReplyClose close) const;

  const platform::Clock& clock_;
  const Router router_;
  const HttpLimits limits_;
  const std::string keep_alive_;
  int wake_fd_ = -1;

  // Jobs and replies have locks of their own, so that a worker handing back
  // a reply does not hold up the ones that wait for a job.
  platform::Mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable_any gone_;
  std::deque<Job> jobs_ TL_GUARDED_BY(mutex_);
  bool stopping_ TL_GUARDED_BY(mutex_) = false;  // workers end
  size_t running_ TL_GUARDED_BY(mutex_) = 0;     // workers alive

  platform::Mutex done_mutex_;
  std::vector<Done> done_ TL_GUARDED_BY(done_mutex_);
  bool woken_ TL_GUARDED_BY(done_mutex_) = false;   // a wake-up is coming for done_
  bool closed_ TL_GUARDED_BY(done_mutex_) = false;  // no poller takes replies any more
};

}  // namespace tunlark::server
