#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/client_limits.h"
#include "database/models.h"
#include "database/notify.h"
#include "database/sidestore.h"
#include "platform/host.h"

namespace tunlark::server {

// The kinds of events a channel can be switched to, in the order the page
// lists them.
const std::vector<std::string>& NotifyEventKinds();
bool IsNotifyEventKind(std::string_view kind);

// One thing worth telling. Times are Unix seconds.
struct NotifyEvent {
  std::string kind;
  int64_t at = 0;
  std::string server;
  std::string client;
  std::vector<std::pair<std::string, std::string>> details;
};

// The webhook body: {"event","time","server","client","details"}.
std::string WebhookBody(const NotifyEvent& event);
// "sha256=" and the HMAC-SHA256 of `body` under `secret` in hex.
std::string WebhookSignature(std::string_view secret, std::string_view body);
// The Telegram message, in Russian with its emoji.
std::string TelegramText(const NotifyEvent& event);

// Whether a client is connected, from its handshakes and received bytes,
// without a pair of messages for a rekey: a client is gone once nothing has
// come from it for `stale_after` seconds (WireGuard drops a session 180 s
// after its handshake), and back only when a new handshake follows. The
// first pass (the panel's start) only notes the states it finds; a client
// that appears later starts as never connected.
class PresenceTracker {
 public:
  // 180 s and a margin of four statistics passes.
  static constexpr int64_t kStaleAfter = 200;

  explicit PresenceTracker(int64_t stale_after = kStaleAfter) : stale_after_(stale_after) {}

  struct Sample {
    std::string client_id;
    int64_t handshake = 0;  // Unix seconds, 0 for never
    int64_t received = 0;   // bytes received from the client, as wg counts them
  };
  struct Change {
    std::string client_id;
    bool connected = false;
  };
  // The clients whose state changed by `now`; clients not in `samples` are
  // forgotten.
  std::vector<Change> Observe(const std::vector<Sample>& samples, int64_t now);

 private:
  struct State {
    bool online = false;
    int64_t handshake = 0;
    int64_t received = 0;
    int64_t last_seen = 0;       // the last handshake or growth of the received bytes
    int64_t gone_handshake = 0;  // the handshake known when it went away
  };
  int64_t stale_after_;
  bool primed_ = false;
  std::map<std::string, State> states_;
};

// At most one warning of one kind per client in 24 hours, also across
// restarts: the marks live in tunlark.db.
class WarningLimiter {
 public:
  static constexpr int64_t kInterval = 86400;
  explicit WarningLimiter(database::SideStore& store) : store_(store) {}
  // True (and marked) when the warning may go out at `now`.
  bool Allow(std::string_view event, std::string_view client_id, int64_t now);

 private:
  database::SideStore& store_;
};

// Sends notifications on one thread of its own with a bounded queue, so no
// request or statistics pass ever waits for a receiver. A try that fails
// is queued again after its back-off instead of being waited for, and the
// channels take turns, so a slow or dead receiver delays the others by one
// try at most. A message that finds the queue full is counted as failed.
class Notifier {
 public:
  static constexpr size_t kQueueLimit = 256;
  static constexpr size_t kChannelQueueLimit = 64;
  static constexpr int kTries = 3;

  struct Timing {
    std::chrono::seconds time_limit{5};
    std::chrono::milliseconds first_backoff{1000};  // doubled after each try
  };

  Notifier(platform::Host& host, database::SideStore& store, database::NotifySettings settings,
           Timing timing);
  Notifier(platform::Host& host, database::SideStore& store, database::NotifySettings settings)
      : Notifier(host, store, std::move(settings), Timing{}) {}
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Reads the channels again after a change.
  void Reload();
  // True while some enabled channel wants `kind`.
  bool Wants(std::string_view kind) const;
  // Queues `event` for every enabled channel that wants it.
  void Emit(const NotifyEvent& event);
  // Queues a test message for one channel, enabled or not; false when there
  // is no such channel.
  bool SendTest(int64_t channel_id, int64_t now);

  // After each statistics pass, under the database lock: connections and
  // disconnections since the last pass. Only the statistics thread calls it.
  void ObservePeers(const database::Database& db, int64_t now);
  // The limits pass: quota at 80 % and 100 %, expiry within 3 days and
  // passed, for enabled clients, each at most once a day per client.
  // The caller holds the database lock and has read the limits and the
  // lifetime bytes.
  void CheckLimits(const database::Database& db,
                   const std::map<std::string, database::ClientLimits>& limits,
                   const std::map<std::string, int64_t>& lifetime, int64_t now);

  // Waits until the queue is empty and nothing is being sent, or `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);

  struct Counts {
    uint64_t sent = 0;
    uint64_t failed = 0;
  };
  // By channel kind ("webhook", "telegram").
  std::map<std::string, Counts> Figures() const;
  // True once any channel exists or anything was sent: until then /metrics
  // shows nothing of notifications.
  bool Used() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    database::NotifyChannel channel;
    NotifyEvent event;
    int tries = 0;            // made so far
    Clock::time_point due{};  // not before
  };
  void Run();
  Result<int> PostOnce(const Job& job);
  void Queue(Job job);
  // The ready job of the channel served longest ago, or none.
  std::optional<size_t> NextReady(Clock::time_point now) const;

  platform::Host& host_;
  database::SideStore& store_;
  const database::NotifySettings settings_;
  const Timing timing_;
  PresenceTracker presence_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<database::NotifyChannel> channels_;  // guarded by mutex_
  std::deque<Job> queue_;                          // guarded by mutex_
  bool busy_ = false;                              // guarded by mutex_
  uint64_t turn_ = 0;                              // guarded by mutex_
  std::map<int64_t, uint64_t> served_;             // channel id: its last turn
  bool stop_ = false;                              // guarded by mutex_
  std::map<std::string, Counts> counts_;           // guarded by mutex_
  std::thread thread_;
};

// The shortened staleness of connected clients for tests, from the
// environment variable TUNLARK_TEST_PRESENCE_STALE_SECONDS; otherwise the
// normal one. Only end-to-end tests set it.
int64_t PresenceStaleSeconds();

}  // namespace tunlark::server
