#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/sidestore.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::database {

// A place notifications go, kept in tunlark.db. `Secret` (a webhook's
// signing key, a Telegram bot's token) is stored so that a backup carries
// it, and is never handed back by any route.
struct NotifyChannel {
  int64_t ID = 0;
  std::string Kind;  // "webhook" or "telegram"
  std::string Name;
  std::string Target;  // the webhook's address, or the Telegram chat id
  std::string Secret;
  std::set<std::string> Events;
  bool Enabled = true;
  int64_t CreatedAt = 0;
};

[[nodiscard]] Result<NotifyChannel> CreateNotifyChannel(SideStore& store, NotifyChannel channel);
// Every channel, oldest first.
[[nodiscard]] Result<std::vector<NotifyChannel>> ListNotifyChannels(SideStore& store);
// Changes the name, events and switch of a channel; false when there is none.
[[nodiscard]] Result<bool> UpdateNotifyChannel(SideStore& store, const NotifyChannel& channel);
[[nodiscard]] Result<bool> DeleteNotifyChannel(SideStore& store, int64_t id);

// The last time a rate-limited warning went out for one client.
[[nodiscard]] Result<std::optional<int64_t>> NotifyMark(SideStore& store, std::string_view event,
                                                        std::string_view client_id);
[[nodiscard]] Status SetNotifyMark(SideStore& store, std::string_view event,
                                   std::string_view client_id, int64_t at);

// Optional keys of config.json for the senders: the Telegram Bot API's
// address ("telegram_api_url", for a relay or a local stand-in) and a PEM
// file of further certificate authorities for webhooks with certificates of
// their own ("notify_ca_file").
struct NotifySettings {
  std::string telegram_api = "https://api.telegram.org";
  std::string ca_file;
};
NotifySettings LoadNotifySettings(const platform::Paths& paths);

// Events as the store keeps them: names joined by commas.
std::string JoinEvents(const std::set<std::string>& events);
std::set<std::string> SplitEvents(std::string_view text);

}  // namespace tunlark::database
