#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "server/http_workers.h"

namespace tunlark::server {

// What a connection is doing. kGating and kBusy belong to a worker: the
// poller neither reads nor times them.
enum class Phase { kHead, kGating, kBody, kBusy, kWriting, kLinger };

// The connections of one client address.
struct PeerConnections {
  size_t count = 0;
  std::list<uint64_t> lru;   // its connections not with a worker, least recently active first
  std::list<uint64_t> busy;  // the others; nodes move between the lists, never reallocated
};

struct Connection {
  uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::kHead;
  bool idle = true;  // kHead with nothing received since the last request
  std::string in;
  size_t scanned = 0;
  // The head in hand while its gate runs and its body arrives.
  size_t head_size = 0;
  RequestHead::Body framing = RequestHead::Body::kNone;
  uint64_t length = 0;
  bool expect_continue = false;
  size_t refusal_consumed = 0;  // bytes a refusal of the gate drops
  std::optional<ChunkedScanner> chunks;
  std::unique_ptr<httplib::Request> request;  // admitted, its body to come
  size_t budget = 0;  // bytes of the budget for bodies without a session held
  WireReply out;
  size_t out_done = 0;
  bool close_after = false;
  bool watched = true;  // registered with the poller
  size_t requests = 0;
  size_t lingered = 0;
  Clock::time_point deadline;
  PeerConnections* peer = nullptr;
  std::list<uint64_t>::iterator lru;  // in the peer's lru while `listed`, else in its busy
  bool listed = false;
  std::shared_ptr<const Endpoints> ends;
};

// One thread that waits on every connection at once (epoll): it reads heads
// and bodies, hands them to the workers, and sends only what a worker's
// reply left over for a slow reader.
class Poller {
 public:
  Poller(std::shared_ptr<WorkerPool> pool, int listen_fd, size_t max_connections);
  ~Poller();

  bool Start(std::string& error);
  // Runs until the pool's `stop` is set; false when the listener failed.
  bool Run(std::string& error);
  void StartWorkers();

 private:
  void Accept();
  void Readable(Connection& c);
  void Writable(Connection& c);
  void Advance(Connection& c);
  void OnHead(Connection& c);
  void OnAdmitted(Connection& c, Done& done);
  void OnBody(Connection& c);
  void Submit(Connection& c, size_t consumed, Job job);
  void Answer(Connection& c, size_t consumed, std::optional<httplib::Response> early, bool close,
              HeadError error = HeadError::kNone);
  void Finish(Connection& c, Done& done);
  void Reply(Connection& c, std::string out);
  void Resume(Connection& c);
  void Close(Connection& c);
  void Expire();
  void Drain();
  bool EvictFrom(PeerConnections& peer);
  bool Evict();
  void List(Connection& c);
  void Unlist(Connection& c);
  void ReleaseBudget(Connection& c);
  void Watch(Connection& c, uint32_t events);
  void SetDeadline(Connection& c, Clock::time_point when);
  void ClearDeadline(Connection& c);
  void Touch(Connection& c);
  void LogRarely(Clock::time_point& last, const std::string& line);
  int WaitMillis() const;

  std::shared_ptr<WorkerPool> pool_;
  const HttpLimits& limits_;
  int listen_fd_;
  int epoll_fd_ = -1;
  size_t max_connections_;
  bool inline_jobs_ = false;  // no worker could start: the poller answers itself
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::string, PeerConnections> peers_;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  size_t open_bodies_ = 0;  // bytes of the budget for bodies without a session in use
  std::optional<Clock::time_point> accept_paused_until_;
  Clock::time_point last_accept_log_{}, last_full_log_{};
};

}  // namespace tunlark::server
