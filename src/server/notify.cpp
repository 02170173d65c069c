/*
 * Tells the configured channels, webhook or Telegram, about events, and decides when connection
 * and limit events arise. Emit queues an event for each enabled channel that wants it; one worker
 * thread, Run, takes jobs out, posts them with the mutex released and retries failures after a
 * growing delay. ObservePeers feeds PresenceTracker to find connects and disconnects, and
 * CheckLimits asks WarningLimiter before it repeats a quota or expiry warning. mutex_ covers the
 * channels, queue and counts but not the presence state, so calls of ObservePeers must not
 * overlap.
 */
#include "server/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "database/client_limits.h"
#include "database/json.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"

namespace tunlark::server {
namespace {

struct KindText {
  std::string_view kind;
  std::string_view text;  // the Telegram line
};

// NotifyEventKinds is built from these rows, so a new row is accepted by IsNotifyEventKind at
// once. A kind absent here reaches Telegram under its bare name.
constexpr KindText kKinds[] = {
    {"connected", "🟢 Клиент подключился"},
    {"disconnected", "🔴 Клиент отключился"},
    {"quota_80", "📊 Клиент израсходовал 80 % лимита трафика"},
    {"quota_100", "📦 Клиент исчерпал лимит трафика"},
    {"expiry_soon", "⏳ Срок действия клиента истекает в течение 3 дней"},
    {"expired", "⏰ Срок действия клиента истёк"},
    {"login_blocked", "🔒 Вход с адреса заблокирован"},
    {"save_failed", "💾 Не удалось сохранить базу данных"},
    {"restore", "♻️ Восстановлена резервная копия"},
    {"server_failed", "❌ Сервер не запустился"},
    {"test", "🔔 Проверка уведомлений tunlark"},
};

// Must agree with the 3 days named in the expiry_soon line above.
constexpr int64_t kExpiryWarning = 3 * 86400;

std::string ServerNameOf(const database::Database& db, const std::string& id) {
  for (const auto& server : db.Servers) {
    if (server.ID == id) return server.Name;
  }
  return {};
}

std::string_view TextOf(std::string_view kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.text;
  }
  return kind;
}

}  // namespace

const std::vector<std::string>& NotifyEventKinds() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> list;
    for (const auto& k : kKinds) {
      if (k.kind != "test") list.emplace_back(k.kind);
    }
    return list;
  }();
  return kinds;
}

bool IsNotifyEventKind(std::string_view kind) {
  const auto& kinds = NotifyEventKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string WebhookBody(const NotifyEvent& event) {
  database::Json details = database::Json::object();
  for (const auto& [key, value] : event.details) details[key] = value;
  database::Json body{{"event", event.kind},
                      {"time", platform::FormatRFC3339(platform::Time::FromUnix(event.at))},
                      {"server", event.server},
                      {"client", event.client},
                      {"details", details}};
  return body.dump();
}

// The HMAC covers the exact bytes of the body, so sign the string that is sent, not a second dump
// of it.
std::string WebhookSignature(std::string_view secret, std::string_view body) {
  return "sha256=" + platform::HmacSha256Hex(secret, body);
}

std::string TelegramText(const NotifyEvent& event) {
  std::string text(TextOf(event.kind));
  if (!event.client.empty()) text += "\nКлиент: " + event.client;
  if (!event.server.empty()) text += "\nСервер: " + event.server;
  for (const auto& [key, value] : event.details) text += "\n" + key + ": " + value;
  text += "\n" + platform::FormatRFC3339(platform::Time::FromUnix(event.at));
  return text;
}

// Compares each sample with the client's state from the last pass. A newer handshake or growth in
// received bytes moves last_seen forward; going offline takes stale_after_ seconds without either,
// and coming online takes a recent handshake newer than gone_handshake, so traffic alone is not
// enough. With stale_after_ at 180 and last_seen at 1000, the client is still online at 1179 and
// reported gone at 1180.
std::vector<PresenceTracker::Change> PresenceTracker::Observe(const std::vector<Sample>& samples,
                                                              int64_t now) {
  std::vector<Change> changes;
  std::map<std::string, State> next;
  for (const auto& sample : samples) {
    auto found = states_.find(sample.client_id);
    // The first pass only takes stock: clients already online at that point are not announced. For
    // an offline one, gone_handshake is set to its old handshake, so that one cannot count as a
    // connect.
    if (found == states_.end() && !primed_) {
      State state;
      state.handshake = sample.handshake;
      state.received = sample.received;
      state.last_seen = sample.handshake;
      state.online = sample.handshake > 0 && now - sample.handshake < stale_after_;
      state.gone_handshake = state.online ? 0 : sample.handshake;
      next.emplace(sample.client_id, state);
      continue;
    }
    // A client that appears later (a new one) starts as never connected.
    State state = found == states_.end() ? State{} : found->second;
    if (sample.received > state.received) state.last_seen = std::max(state.last_seen, now);
    if (sample.handshake > state.handshake) {
      state.last_seen = std::max(state.last_seen, sample.handshake);
    }
    state.handshake = sample.handshake;
    state.received = sample.received;
    if (state.online && now - state.last_seen >= stale_after_) {
      state.online = false;
      state.gone_handshake = state.handshake;
      changes.push_back({sample.client_id, false});
    } else if (!state.online && state.handshake > state.gone_handshake &&
               now - state.handshake < stale_after_) {
      state.online = true;
      state.last_seen = std::max(state.last_seen, state.handshake);
      changes.push_back({sample.client_id, true});
    }
    next.emplace(sample.client_id, state);
  }
  states_ = std::move(next);
  primed_ = true;
  return changes;
}

// A failed read refuses; a read that finds no mark allows. The mark is written before the caller
// sends, and a failed write refuses as well, so a store that cannot save does not lead to the same
// warning on each pass.
bool WarningLimiter::Allow(std::string_view event, std::string_view client_id, int64_t now) {
  auto mark = database::NotifyMark(store_, event, client_id);
  if (!mark) return false;
  if (*mark && now - **mark < kInterval) return false;
  return static_cast<bool>(database::SetNotifyMark(store_, event, client_id, now));
}

int64_t PresenceStaleSeconds() {
  const char* value = std::getenv("TUNLARK_TEST_PRESENCE_STALE_SECONDS");
  if (value == nullptr) return PresenceTracker::kStaleAfter;
  auto seconds = platform::ParseInt64(value);
  // Unparsable, zero and negative values fall back to the default.
  return seconds && *seconds > 0 ? *seconds : PresenceTracker::kStaleAfter;
}

Notifier::Notifier(platform::Host& host, database::SideStore& store,
                   database::NotifySettings settings, Timing timing)
    : host_(host),
      store_(store),
      settings_(std::move(settings)),
      timing_(timing),
      presence_(PresenceStaleSeconds()) {
  Reload();
  thread_ = std::thread([this] { Run(); });
}

// Jobs still queued are dropped, retries included; a post already under way is waited for. Setting
// stop_ under the mutex keeps the worker from checking it just before and then sleeping through
// the notify.
Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Notifier::Reload() {
  // Reads the store before locking, so the queue does not wait for the database. A failed read
  // leaves no channels.
  auto channels = database::ListNotifyChannels(store_);
  std::lock_guard lock(mutex_);
  channels_ = channels ? std::move(*channels) : std::vector<database::NotifyChannel>{};
}

bool Notifier::Wants(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  return std::any_of(channels_.begin(), channels_.end(), [&](const auto& channel) {
    return channel.Enabled && channel.Events.contains(std::string(kind));
  });
}

void Notifier::Queue(Job job) {
  // The caller holds mutex_.
  const auto same = std::count_if(queue_.begin(), queue_.end(),
                                  [&](const Job& j) { return j.channel.ID == job.channel.ID; });
  // The second bound keeps one unreachable channel from filling the queue for the others. A job
  // refused here counts as failed at once, without a try or a log line.
  if (queue_.size() >= kQueueLimit || static_cast<size_t>(same) >= kChannelQueueLimit) {
    ++counts_[job.channel.Kind].failed;
    return;
  }
  queue_.push_back(std::move(job));
  wake_.notify_one();
}

void Notifier::Emit(const NotifyEvent& event) {
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) {
    if (channel.Enabled && channel.Events.contains(event.kind)) Queue(Job{channel, event});
  }
}

// Ignores Enabled and Events, so a channel can be tried before it is switched on. True means that
// the channel exists, not that the message was delivered.
bool Notifier::SendTest(int64_t channel_id, int64_t now) {
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) {
    if (channel.ID != channel_id) continue;
    Queue(Job{channel, NotifyEvent{"test", now, "", "", {{"channel", channel.Name}}}});
    return true;
  }
  return false;
}

void Notifier::ObservePeers(const database::Database& db, int64_t now) {
  // Followed even while no channel wants it, so that a channel made later
  // hears of the next change and not of a state it never saw begin.
  std::vector<PresenceTracker::Sample> samples;
  samples.reserve(db.Clients.size());
  for (const auto& client : db.Clients) {
    samples.push_back({client.ID, client.LastHandshake.IsZero() ? 0 : client.LastHandshake.seconds,
                       client.RxBytes});
  }
  auto changes = presence_.Observe(samples, now);
  if (changes.empty() || (!Wants("connected") && !Wants("disconnected"))) return;
  for (const auto& change : changes) {
    auto client = std::find_if(db.Clients.begin(), db.Clients.end(),
                               [&](const auto& c) { return c.ID == change.client_id; });
    if (client == db.Clients.end()) continue;
    NotifyEvent event{change.connected ? "connected" : "disconnected",
                      now,
                      ServerNameOf(db, client->ServerID),
                      client->Name,
                      {}};
    if (!client->Endpoint.empty()) event.details.push_back({"endpoint", client->Endpoint});
    Emit(event);
  }
}

void Notifier::CheckLimits(const database::Database& db,
                           const std::map<std::string, database::ClientLimits>& limits,
                           const std::map<std::string, int64_t>& lifetime, int64_t now) {
  if (!Wants("quota_80") && !Wants("quota_100") && !Wants("expiry_soon") && !Wants("expired")) {
    return;
  }
  WarningLimiter limiter(store_);
  for (const auto& client : db.Clients) {
    // A client switched off before this check runs is not announced as expired or used up.
    if (!client.Enabled) continue;
    auto found = limits.find(client.ID);
    if (found == limits.end()) continue;
    const auto& entry = found->second;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
    if (entry.quota_bytes && *entry.quota_bytes > 0) {
      const int64_t used = database::QuotaUsed(entry, database::LifetimeOf(lifetime, client.ID));
      const std::vector<std::pair<std::string, std::string>> details = {
          {"used_bytes", std::to_string(used)},
          {"quota_bytes", std::to_string(*entry.quota_bytes)}};
      // At most one quota event a pass, the higher one. The 80 % test stays in whole numbers: with
      // a quota of 1000, 800 used gives 4000 >= 4000 and warns, 799 gives 3995 and does not.
      if (used >= *entry.quota_bytes) {
        events.push_back({"quota_100", details});
      } else if (used * 5 >= *entry.quota_bytes * 4) {
        events.push_back({"quota_80", details});
      }
    }
    if (entry.expires_at) {
      const std::vector<std::pair<std::string, std::string>> details = {
          {"expires_at", platform::FormatRFC3339(platform::Time::FromUnix(*entry.expires_at))}};
      if (*entry.expires_at <= now) {
        events.push_back({"expired", details});
      } else if (*entry.expires_at - now <= kExpiryWarning) {
        events.push_back({"expiry_soon", details});
      }
    }
    for (auto& [kind, details] : events) {
      // Wants comes first because Allow records the warning: in the other order, a kind no channel
      // wants would use up its interval, and a channel added later would miss it.
      if (!Wants(kind) || !limiter.Allow(kind, client.ID, now)) continue;
      Emit(NotifyEvent{kind, now, ServerNameOf(db, client.ServerID), client.Name,
                       std::move(details)});
    }
  }
}

bool Notifier::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The queue can be empty while its last job is being posted, hence busy_. A job waiting for its
  // retry is in the queue and keeps this waiting.
  return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

std::map<std::string, Notifier::Counts> Notifier::Figures() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool Notifier::Used() const {
  std::lock_guard lock(mutex_);
  return !channels_.empty() || !counts_.empty();
}

// Called with mutex_ released, since a post can take long; it must not touch the queue or the
// channels. Any kind but telegram is posted as a webhook.
Result<int> Notifier::PostOnce(const Job& job) {
  platform::HttpPost post;
  post.time_limit = timing_.time_limit;
  post.ca_file = settings_.ca_file;
  if (job.channel.Kind == "telegram") {
    post.url = settings_.telegram_api + "/bot" + job.channel.Secret + "/sendMessage";
    post.body =
        database::Json{{"chat_id", job.channel.Target}, {"text", TelegramText(job.event)}}.dump();
  } else {
    post.url = job.channel.Target;
    post.body = WebhookBody(job.event);
    post.headers = {{"X-Tunlark-Event", job.event.kind},
                    {"X-Tunlark-Signature", WebhookSignature(job.channel.Secret, post.body)}};
  }
  return host_.Post(post);
}

// Among due jobs, picks the one whose channel was served longest ago; a channel never served has
// turn 0 and goes first. If A was last served at turn 7 and B at turn 4, B's job wins even behind
// several of A's. Within a channel the earlier queue entry wins.
std::optional<size_t> Notifier::NextReady(Clock::time_point now) const {
  std::optional<size_t> best;
  uint64_t best_turn = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].due > now) continue;
    auto served = served_.find(queue_[i].channel.ID);
    const uint64_t turn = served == served_.end() ? 0 : served->second;
    if (!best || turn < best_turn) {
      best = i;
      best_turn = turn;
    }
  }
  return best;
}

void Notifier::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) return;
    const auto now = host_.Clock().Steady();
    auto next = NextReady(now);
    if (!next) {
      if (queue_.empty()) {
        wake_.wait(lock);
      } else {
        auto soonest =
            std::min_element(queue_.begin(), queue_.end(), [](const Job& a, const Job& b) {
              return a.due < b.due;
            })->due;
        // soonest is a copy, as the queue may change during the wait. A new job, a stop or a
        // spurious wake-up all lead back to the top, where everything is checked again.
        wake_.wait_until(lock, soonest);
      }
      continue;
    }
    Job job = std::move(queue_[*next]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*next));
    served_[job.channel.ID] = ++turn_;
    busy_ = true;
    lock.unlock();
    auto status = PostOnce(job);
    ++job.tries;
    const bool delivered = status && *status >= 200 && *status < 300;
    std::string failure;
    if (!delivered && job.tries >= kTries) {
      failure = status ? fmt::format("HTTP {}", *status) : status.error().message;
      // The address and the secrets stay out of the log: a bot's token is
      // part of its address.
      platform::Logf(
          "⚠️  Уведомление «{}» через канал «{}» не доставлено: {}",
          job.event.kind, platform::EscapeControls(job.channel.Name),
          platform::EscapeControls(failure));
    }
    lock.lock();
    busy_ = false;
    if (delivered) {
      ++counts_[job.channel.Kind].sent;
    } else if (job.tries >= kTries) {
      ++counts_[job.channel.Kind].failed;
    } else {
      // Waits first_backoff after the first failed try, twice that after the second, four times
      // after the third, while tries remain. The job goes back without passing the limits in
      // Queue, so a retry is not lost to a full queue.
      job.due = host_.Clock().Steady() + timing_.first_backoff * (1 << (job.tries - 1));
      queue_.push_back(std::move(job));
    }
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace tunlark::server
