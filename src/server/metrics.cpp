/*
 * Turns copied server, client and panel samples into the Prometheus text format, and keeps the
 * counters behind the panel's part. CountReply and PassDone update atomics; Read copies them into
 * a Figures, which goes to RenderMetrics together with the samples. Rendering works on these
 * copies alone, so it needs no lock.
 */
#include "server/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tunlark::server {
namespace {

using Buffer = fmt::memory_buffer;

// Writes the two header lines of a metric. The format wants them once, ahead of the metric's
// samples, and the samples of one metric in one block.
void Family(Buffer& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

std::string ClientLabels(const ClientSample& c) {
  // In the format string {{ and }} print single braces. Values are escaped here, so the samples
  // carry raw names.
  return fmt::format(R"({{server="{}",interface="{}",client="{}",client_id="{}"}})",
                     EscapeLabelValue(c.server), EscapeLabelValue(c.interface),
                     EscapeLabelValue(c.name), EscapeLabelValue(c.id));
}

std::string ServerLabels(const ServerSample& s) {
  return fmt::format(R"({{server="{}",interface="{}"}})", EscapeLabelValue(s.name),
                     EscapeLabelValue(s.interface));
}

void ClientFamilies(Buffer& out, const std::vector<ClientSample>& clients, int64_t now) {
  // Labels are built once for each client, since four metrics repeat them; labels[i] belongs to
  // clients[i].
  std::vector<std::string> labels;
  labels.reserve(clients.size());
  for (const auto& c : clients) labels.push_back(ClientLabels(c));
  auto each = [&](auto&& write) {
    for (size_t i = 0; i < clients.size(); ++i) write(clients[i], labels[i]);
  };
  Family(out, "tunlark_client_received_bytes_total", "counter",
         "Bytes received from the client over its lifetime.");
  each([&](const ClientSample& c, const std::string& l) {
    // Without totals the sample is left out rather than written as 0, which a scraper would take
    // for a counter reset.
    if (c.has_totals)
      fmt::format_to(std::back_inserter(out), "tunlark_client_received_bytes_total{} {}\n", l,
                     c.received);
  });
  Family(out, "tunlark_client_sent_bytes_total", "counter",
         "Bytes sent to the client over its lifetime.");
  each([&](const ClientSample& c, const std::string& l) {
    if (c.has_totals)
      fmt::format_to(std::back_inserter(out), "tunlark_client_sent_bytes_total{} {}\n", l, c.sent);
  });
  Family(out, "tunlark_client_last_handshake_age_seconds", "gauge",
         "Seconds since the client's last handshake; absent before the first.");
  each([&](const ClientSample& c, const std::string& l) {
    // A handshake stamped ahead of now, as after the clock is set back, gives age 0: now 1000 and
    // handshake 1005 print 0, not -5.
    if (c.handshake > 0) {
      fmt::format_to(std::back_inserter(out), "tunlark_client_last_handshake_age_seconds{} {}\n", l,
                     std::max<int64_t>(now - c.handshake, 0));
    }
  });
  Family(out, "tunlark_client_enabled", "gauge", "1 when the client is enabled, else 0.");
  each([&](const ClientSample& c, const std::string& l) {
    fmt::format_to(std::back_inserter(out), "tunlark_client_enabled{} {}\n", l, c.enabled ? 1 : 0);
  });
}

void ServerFamilies(Buffer& out, const std::vector<ServerSample>& servers) {
  Family(out, "tunlark_server_enabled", "gauge", "1 when the server is enabled, else 0.");
  for (const auto& s : servers) {
    fmt::format_to(std::back_inserter(out), "tunlark_server_enabled{} {}\n", ServerLabels(s),
                   s.enabled ? 1 : 0);
  }
  Family(out, "tunlark_server_peers", "gauge",
         "Enabled clients of the server: the peers of its interface while it runs.");
  for (const auto& s : servers) {
    fmt::format_to(std::back_inserter(out), "tunlark_server_peers{} {}\n", ServerLabels(s),
                   s.peers);
  }
}

void PanelFamilies(Buffer& out, const PanelMetrics::Figures& panel) {
  Family(out, "tunlark_uptime_seconds", "gauge", "Seconds since the panel started.");
  fmt::format_to(std::back_inserter(out), "tunlark_uptime_seconds {:.3f}\n", panel.uptime_seconds);
  Family(out, "tunlark_stats_pass_duration_seconds", "gauge",
         "How long the last statistics pass took, traffic accounting included.");
  fmt::format_to(std::back_inserter(out), "tunlark_stats_pass_duration_seconds {:.6f}\n",
                 panel.last_pass_seconds);
  Family(out, "tunlark_stats_pass_lock_seconds", "gauge",
         "How long the last statistics pass held the database lock.");
  fmt::format_to(std::back_inserter(out), "tunlark_stats_pass_lock_seconds {:.6f}\n",
                 panel.last_pass_lock_seconds);
  Family(out, "tunlark_stats_passes_total", "counter", "Statistics passes since the start.");
  fmt::format_to(std::back_inserter(out), "tunlark_stats_passes_total {}\n", panel.passes);
  Family(out, "tunlark_http_requests_total", "counter",
         "HTTP requests answered since the start, by status class.");
  // Slot i holds class i + 1, the inverse of CountReply, so slot 3 prints as 4xx.
  for (size_t i = 0; i < panel.replies.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "tunlark_http_requests_total{{class=\"{}xx\"}} {}\n",
                   i + 1, panel.replies[i]);
  }
  // Returns before the header lines too, so the metric is absent until notifications are used.
  // Anything added below this line would vanish with it.
  if (!panel.notifications_used) return;
  Family(out, "tunlark_notifications_total", "counter",
         "Notifications since the start, by channel kind and outcome.");
  for (const auto& [kind, counts] : panel.notifications) {
    fmt::format_to(std::back_inserter(out),
                   "tunlark_notifications_total{{kind=\"{}\",outcome=\"sent\"}} {}\n"
                   "tunlark_notifications_total{{kind=\"{}\",outcome=\"failed\"}} {}\n",
                   kind, counts.first, kind, counts.second);
  }
}

}  // namespace

void PanelMetrics::CountReply(int status) {
  if (status == -1) status = 200;
  // 404 / 100 - 1 gives slot 3. A status below 100 or from 600 up falls outside the five slots and
  // is not counted.
  int index = status / 100 - 1;
  if (index >= 0 && index < static_cast<int>(replies_.size())) {
    // Relaxed order is enough, as each counter stands alone and guards no other data.
    replies_[static_cast<size_t>(index)].fetch_add(1, std::memory_order_relaxed);
  }
}

// The three values are stored one by one, so a concurrent Read may pair the new durations with the
// old pass count.
void PanelMetrics::PassDone(std::chrono::steady_clock::duration took,
                            std::chrono::steady_clock::duration held) {
  last_pass_nanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
                         std::memory_order_relaxed);
  last_pass_lock_nanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count(),
                              std::memory_order_relaxed);
  passes_.fetch_add(1, std::memory_order_relaxed);
}

PanelMetrics::Figures PanelMetrics::Read(std::chrono::steady_clock::time_point now) const {
  // The notification fields keep their defaults here; unless the caller fills them in, the metric
  // stays out of the output.
  Figures figures;
  figures.uptime_seconds = std::chrono::duration<double>(now - started_).count();
  figures.last_pass_seconds = static_cast<double>(last_pass_nanos_.load()) / 1e9;
  figures.last_pass_lock_seconds = static_cast<double>(last_pass_lock_nanos_.load()) / 1e9;
  figures.passes = passes_.load();
  for (size_t i = 0; i < replies_.size(); ++i) figures.replies[i] = replies_[i].load();
  return figures;
}

// Works byte by byte on the input, so a backslash added as an escape is not escaped again. Other
// bytes, UTF-8 sequences included, pass unchanged.
std::string EscapeLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string RenderMetrics(const std::vector<ServerSample>& servers,
                          const std::vector<ClientSample>& clients,
                          const PanelMetrics::Figures& panel, int64_t now) {
  Buffer out;
  ClientFamilies(out, clients, now);
  ServerFamilies(out, servers);
  PanelFamilies(out, panel);
  return fmt::to_string(out);
}

}  // namespace tunlark::server
