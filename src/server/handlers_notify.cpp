/*
 * Manages the notification channels, which are webhooks and Telegram chats kept in the side store.
 * Create and update check the fields before writing, and each successful create, update or delete
 * is followed by Reload, so that the running notifier picks up the change. Replies are built by
 * ToJson, which leaves the secret out; only the reply to creating a webhook adds it. A missing
 * side store is answered with 503.
 */
#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "database/json.h"
#include "database/notify.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/audit.h"
#include "server/handlers.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

// Counted in bytes, not letters, so a name in Cyrillic, at two bytes a letter, can have 50
// letters.
constexpr size_t kMaxName = 100;
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxChannels = 20;

// Valid UTF-8 without control characters.
bool Printable(std::string_view text) {
  while (!text.empty()) {
    // DecodeRune reports broken UTF-8 as kInvalidRune; otherwise its length moves the view on to
    // the next character, until nothing is left. Empty text passes, so callers test for that
    // themselves.
    auto rune = platform::DecodeRune(text);
    if (rune.value == platform::kInvalidRune || rune.value < 0x20 || rune.value == 0x7f) {
      return false;
    }
    text.remove_prefix(rune.length);
  }
  return true;
}

// An http:// or https:// address with a host, no credentials and nothing
// that is not plain URL text.
bool ValidUrl(std::string_view url) {
  if (url.size() > kMaxUrl) return false;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // Bytes from 0x7f up are refused as well, so an international host name must be given in its
  // ASCII form.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
               c == '"' || c == '\\' || c == '<' || c == '>';
      })) {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos &&
         authority.front() != ':';
}

// A numeric chat id (negative for groups) or a public channel's @name.
bool ValidChatId(std::string_view id) {
  if (id.starts_with('@')) {
    std::string_view name = id.substr(1);
    // The length is that of the name without "@", so "@abcde" is the shortest that passes.
    return name.size() >= 5 && name.size() <= 32 &&
           std::all_of(name.begin(), name.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
           });
  }
  // One leading minus is taken off before the digits are checked: "-1001234" passes, while "-"
  // alone and "--5" do not.
  std::string_view digits = id.starts_with('-') ? id.substr(1) : id;
  return !digits.empty() && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A bot token as BotFather hands it out: the bot's number, a colon and a key.
bool ValidBotToken(std::string_view token) {
  size_t colon = token.find(':');
  // The colon's position is also the length of the number before it, which must be 1 to 20 digits.
  if (colon == std::string_view::npos || colon == 0 || colon > 20 || token.size() > 100) {
    return false;
  }
  std::string_view id = token.substr(0, colon), key = token.substr(colon + 1);
  // The key starts after the first colon, so a second colon lands in the key and is refused by its
  // character check.
  return key.size() >= 20 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(key.begin(), key.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
         });
}

// The events field: kinds separated by commas; empty means all of them.
std::optional<std::set<std::string>> ParseEvents(std::string_view text) {
  if (text.empty()) {
    const auto& all = NotifyEventKinds();
    return std::set<std::string>(all.begin(), all.end());
  }
  auto events = database::SplitEvents(text);
  for (const auto& event : events) {
    // One unknown kind refuses the whole list, so a misspelled event is reported rather than
    // silently dropped.
    if (!IsNotifyEventKind(event)) return std::nullopt;
  }
  return events;
}

// Everything of a channel but its secret.
database::Json ToJson(const database::NotifyChannel& channel) {
  auto events = database::Json::array();
  // Walks the known kinds rather than the channel's set, so events come out in the same order as
  // in the list of kinds sent beside the channels.
  for (const auto& kind : NotifyEventKinds()) {
    if (channel.Events.contains(kind)) events.push_back(kind);
  }
  database::Json json{{"id", channel.ID}, {"kind", channel.Kind}, {"name", channel.Name}};
  // Target holds a chat id or an address depending on the kind, and is named accordingly in the
  // reply.
  json[channel.Kind == "telegram" ? "chat_id" : "url"] = channel.Target;
  json["events"] = events;
  json["enabled"] = channel.Enabled;
  json["created_at"] = platform::FormatRFC3339(platform::Time::FromUnix(channel.CreatedAt));
  return json;
}

// Does nothing without a notifier; the change is in the store all the same.
void Reload(App& app) {
  if (app.notifier) app.notifier->Reload();
}

// Needs an open side store, which callers check first. It returns a copy, so changes to it count
// only once passed to UpdateNotifyChannel.
std::optional<database::NotifyChannel> FindChannel(App& app, int64_t id) {
  auto channels = database::ListNotifyChannels(*app.side);
  if (!channels) return std::nullopt;
  for (auto& channel : *channels) {
    if (channel.ID == id) return channel;
  }
  return std::nullopt;
}

}  // namespace

void HandleNotifyChannels(App& app, const Request&, Response& res) {
  if (!app.side) return ErrorReply(res, 503, "Notification store is unavailable");
  auto channels = database::ListNotifyChannels(*app.side);
  if (!channels)
    return ErrorReply(res, 500, "Failed to read channels: " + channels.error().message);
  // The known event kinds are sent with the channels, so a page can offer them without a list of
  // its own.
  auto list = database::Json::array();
  for (const auto& channel : *channels) list.push_back(ToJson(channel));
  auto kinds = database::Json::array();
  for (const auto& kind : NotifyEventKinds()) kinds.push_back(kind);
  JsonReply(res, database::Json{{"channels", list}, {"events", kinds}});
}

void HandleCreateNotifyChannel(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  database::NotifyChannel channel;
  channel.Kind = FormValue(req, "kind");
  channel.Name = FormValue(req, "name");
  // The kind is settled first, because it decides which of the other fields are read and how they
  // are checked.
  if (channel.Kind != "webhook" && channel.Kind != "telegram") {
    return ErrorReply(res, 400, "Kind must be webhook or telegram");
  }
  if (channel.Name.empty()) return ErrorReply(res, 400, "Missing required fields");
  if (channel.Name.size() > kMaxName || !Printable(channel.Name)) {
    return ErrorReply(res, 400, "Invalid channel name");
  }
  // An events field left out when creating subscribes the channel to every kind.
  auto events = ParseEvents(FormValue(req, "events"));
  if (!events) return ErrorReply(res, 400, "Unknown event");
  channel.Events = *events;
  std::string shown_secret;
  if (channel.Kind == "webhook") {
    channel.Target = FormValue(req, "url");
    if (!ValidUrl(channel.Target)) {
      return ErrorReply(res, 400, "URL must be an http:// or https:// address");
    }
    // A webhook's secret is made here from 32 random bytes and never taken from the request. For
    // Telegram shown_secret stays empty, so the bot token is not echoed in the reply.
    shown_secret = platform::Base64Url(platform::RandomBytes(32));
    channel.Secret = shown_secret;
  } else {
    channel.Target = FormValue(req, "chat_id");
    channel.Secret = FormValue(req, "bot_token");
    if (!ValidChatId(channel.Target)) return ErrorReply(res, 400, "Invalid chat id");
    if (!ValidBotToken(channel.Secret)) return ErrorReply(res, 400, "Invalid bot token");
  }
  if (!app.side) return ErrorReply(res, 503, "Notification store is unavailable");
  auto existing = database::ListNotifyChannels(*app.side);
  if (!existing)
    return ErrorReply(res, 500, "Failed to read channels: " + existing.error().message);
  // With 20 channels stored the next one is refused.
  if (existing->size() >= kMaxChannels) return ErrorReply(res, 400, "Too many channels");
  channel.CreatedAt = platform::UnixSeconds(app.host.Clock().Wall());
  auto created = database::CreateNotifyChannel(*app.side, channel);
  if (!created) return ErrorReply(res, 500, "Failed to save channel: " + created.error().message);
  // Uses the created record, since the id is known only after the store has assigned it.
  NoteAuditObject("channel", std::to_string(created->ID), created->Name);
  Reload(app);
  database::Json reply = ToJson(*created);
  // The signing secret is shown this once.
  if (!shown_secret.empty()) reply["secret"] = shown_secret;
  JsonReply(res, reply);
}

void HandleUpdateNotifyChannel(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  auto id = platform::ParseInt64(FormValue(req, "id"));
  if (!id) return ErrorReply(res, 404, "Channel not found");
  if (!app.side) return ErrorReply(res, 503, "Notification store is unavailable");
  auto channel = FindChannel(app, *id);
  if (!channel) return ErrorReply(res, 404, "Channel not found");
  // An empty or missing field leaves the stored value as it is, so a caller can send only what
  // changes. The kind, target and secret can't be changed here.
  if (std::string name = FormValue(req, "name"); !name.empty()) {
    if (name.size() > kMaxName || !Printable(name)) {
      return ErrorReply(res, 400, "Invalid channel name");
    }
    channel->Name = name;
  }
  // Empty means "no change" here, so the meaning of "all events" that ParseEvents gives to empty
  // text applies only when creating.
  if (std::string text = FormValue(req, "events"); !text.empty()) {
    auto events = ParseEvents(text);
    if (!events) return ErrorReply(res, 400, "Unknown event");
    channel->Events = *events;
  }
  if (std::string enabled = FormValue(req, "enabled"); !enabled.empty()) {
    // Other spellings, such as "1" or "True", are refused rather than read as false.
    if (enabled != "true" && enabled != "false") {
      return ErrorReply(res, 400, "enabled must be true or false");
    }
    channel->Enabled = enabled == "true";
  }
  auto updated = database::UpdateNotifyChannel(*app.side, *channel);
  if (!updated) return ErrorReply(res, 500, "Failed to save channel: " + updated.error().message);
  // The outer result tells whether the store worked, the inner one whether the row was there. It
  // can be gone if the channel was deleted after FindChannel read it.
  if (!*updated) return ErrorReply(res, 404, "Channel not found");
  Reload(app);
  JsonReply(res, ToJson(*channel));
}

void HandleDeleteNotifyChannel(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  auto id = platform::ParseInt64(FormValue(req, "id"));
  if (!id) return ErrorReply(res, 404, "Channel not found");
  if (!app.side) return ErrorReply(res, 503, "Notification store is unavailable");
  auto removed = database::DeleteNotifyChannel(*app.side, *id);
  if (!removed) return ErrorReply(res, 500, "Failed to delete channel: " + removed.error().message);
  // As with updating, a working store that had no such row gives 404, so deleting the same channel
  // twice fails the second time.
  if (!*removed) return ErrorReply(res, 404, "Channel not found");
  Reload(app);
  res.status = 200;
}

void HandleTestNotifyChannel(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  auto id = platform::ParseInt64(FormValue(req, "id"));
  if (!id) return ErrorReply(res, 404, "Channel not found");
  // A test needs the notifier as well as the store, because the notifier does the sending.
  if (!app.side || !app.notifier) return ErrorReply(res, 503, "Notification store is unavailable");
  // False is answered as an unknown channel; a 200 says only that SendTest took the id, not that
  // the message was delivered.
  if (!app.notifier->SendTest(*id, platform::UnixSeconds(app.host.Clock().Wall()))) {
    return ErrorReply(res, 404, "Channel not found");
  }
  res.status = 200;
}

}  // namespace tunlark::server
