#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tunlark::server {

// The panel's own figures for /metrics. Thread-safe.
class PanelMetrics {
 public:
  explicit PanelMetrics(std::chrono::steady_clock::time_point started) : started_(started) {}

  // Counts one reply by its status class; a status never set counts as 200.
  void CountReply(int status);
  // A statistics pass ended after `took`, of which it held the database
  // lock for `held`.
  void PassDone(std::chrono::steady_clock::duration took,
                std::chrono::steady_clock::duration held = {});

  struct Figures {
    double uptime_seconds = 0;
    double last_pass_seconds = 0;
    double last_pass_lock_seconds = 0;
    uint64_t passes = 0;
    std::array<uint64_t, 5> replies{};  // 1xx to 5xx
    // Notifications sent and failed by channel kind; shown only once
    // notifications are in use.
    bool notifications_used = false;
    std::map<std::string, std::pair<uint64_t, uint64_t>> notifications;
  };
  // The figures, with the uptime as of `now`.
  Figures Read(std::chrono::steady_clock::time_point now) const;

 private:
  std::chrono::steady_clock::time_point started_;
  std::atomic<int64_t> last_pass_nanos_{0};
  std::atomic<int64_t> last_pass_lock_nanos_{0};
  std::atomic<uint64_t> passes_{0};
  std::array<std::atomic<uint64_t>, 5> replies_{};
};

// What /metrics shows of one server and one client, copied under the
// database lock.
struct ServerSample {
  std::string name, interface;
  bool enabled = false;
  int64_t peers = 0;  // enabled clients: the peers its interface carries while it runs
};
struct ClientSample {
  std::string server, interface, name, id;
  bool enabled = false;
  bool has_totals = false;
  int64_t received = 0, sent = 0;  // lifetime
  int64_t handshake = 0;           // Unix seconds; 0 for never
};

// The Prometheus text exposition of all figures, as of `now` (Unix seconds).
std::string RenderMetrics(const std::vector<ServerSample>& servers,
                          const std::vector<ClientSample>& clients,
                          const PanelMetrics::Figures& panel, int64_t now);

// A label value with \, " and line feeds escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace tunlark::server
