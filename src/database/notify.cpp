/*
 * Reads the notification settings from the config file and keeps notification channels and sent
 * marks in two tables of the side store. Each store function does its SQL inside one Transaction
 * call, whose lambda passes results out through captured variables. Those are returned only once
 * the transaction has reported success; otherwise the caller gets its error. A channel's event set
 * is stored as one comma-separated text, joined on writing and split on reading.
 */
#include "database/notify.h"

#include "database/json.h"
#include "platform/files.h"

namespace tunlark::database {

// Never reports an error: an unreadable file, bad JSON or a value of the wrong type leaves the
// defaults in place.
NotifySettings LoadNotifySettings(const platform::Paths& paths) {
  NotifySettings settings;
  auto text = platform::ReadFile(paths.ConfigFile());
  if (!text) return settings;
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object test below
  // rejects.
  Json top = Json::parse(text->begin(), text->end(), nullptr, false);
  if (!top.is_object()) return settings;
  auto api = top.find("telegram_api_url");
  if (api != top.end() && api->is_string()) {
    std::string url = api->get<std::string>();
    // The scheme must be in lower case. Every trailing slash is dropped, so a path can be appended
    // with its own.
    if (url.starts_with("https://") || url.starts_with("http://")) {
      while (url.ends_with('/')) url.pop_back();
      settings.telegram_api = url;
    }
  }
  auto ca = top.find("notify_ca_file");
  if (ca != top.end() && ca->is_string()) settings.ca_file = ca->get<std::string>();
  return settings;
}

// The set yields sorted, unique names, so {"b", "a"} becomes "a,b". A name containing a comma
// would come back as two.
std::string JoinEvents(const std::set<std::string>& events) {
  std::string text;
  for (const auto& event : events) {
    if (!text.empty()) text += ',';
    text += event;
  }
  return text;
}

// Empty pieces and duplicates vanish: ",b,,a,b" gives {a, b}, and empty text gives an empty set.
std::set<std::string> SplitEvents(std::string_view text) {
  std::set<std::string> events;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view word = text.substr(0, comma);
    if (!word.empty()) events.emplace(word);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return events;
}

// The ID passed in is ignored; the returned copy carries the one the database assigned.
Result<NotifyChannel> CreateNotifyChannel(SideStore& store, NotifyChannel channel) {
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto insert = db.Prepare(
        "INSERT INTO notify_channels (kind, name, target, secret, events, enabled, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
    if (!insert) return Fail(insert.error());
    insert->Bind(1, channel.Kind)
        .Bind(2, channel.Name)
        .Bind(3, channel.Target)
        .Bind(4, channel.Secret)
        .Bind(5, JoinEvents(channel.Events))
        .Bind(6, int64_t{channel.Enabled ? 1 : 0})
        .Bind(7, channel.CreatedAt);
    auto row = insert->Step();
    // Step has two layers: an error, or a flag telling whether a row came.
    if (!row) return Fail(row.error());
    if (!*row) return Fail("insert: no id");
    // Column numbers start at 0, while bound parameters start at 1.
    channel.ID = insert->Int(0);
    return insert->Run();
  });
  if (!done) return Fail(done.error());
  return channel;
}

Result<std::vector<NotifyChannel>> ListNotifyChannels(SideStore& store) {
  std::vector<NotifyChannel> channels;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    return db.ForEachRow(
        "SELECT id, kind, name, target, secret, events, enabled, created_at FROM notify_channels "
        "ORDER BY id",
        [&](const Statement& row) {
          // Positional initialization: the SELECT's column order must match the field order of
          // NotifyChannel.
          channels.push_back(NotifyChannel{row.Int(0), row.Text(1), row.Text(2), row.Text(3),
                                           row.Text(4), SplitEvents(row.Text(5)), row.Int(6) != 0,
                                           row.Int(7)});
        });
  });
  if (!done) return Fail(done.error());
  return channels;
}

// Changes only name, events and enabled; kind, target, secret and creation time stay as stored. An
// unknown ID gives false, not an error.
Result<bool> UpdateNotifyChannel(SideStore& store, const NotifyChannel& channel) {
  bool found = false;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto update =
        db.Prepare("UPDATE notify_channels SET name = ?2, events = ?3, enabled = ?4 WHERE id = ?1");
    if (!update) return Fail(update.error());
    update->Bind(1, channel.ID)
        .Bind(2, channel.Name)
        .Bind(3, JoinEvents(channel.Events))
        .Bind(4, int64_t{channel.Enabled ? 1 : 0});
    if (auto ran = update->Run(); !ran) return ran;
    found = db.Changes() > 0;
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

Result<bool> DeleteNotifyChannel(SideStore& store, int64_t id) {
  bool found = false;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto remove = db.Prepare("DELETE FROM notify_channels WHERE id = ?1");
    if (!remove) return Fail(remove.error());
    if (auto ran = remove->Bind(1, id).Run(); !ran) return ran;
    // Must be read right after the DELETE, before another statement changes the count.
    found = db.Changes() > 0;
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

// An empty optional means no mark exists for this pair, which is distinct from a failed query.
Result<std::optional<int64_t>> NotifyMark(SideStore& store, std::string_view event,
                                          std::string_view client_id) {
  std::optional<int64_t> at;
  auto done = store.Transaction([&](SideDb& db) -> Status {
    auto select =
        db.Prepare("SELECT sent_at FROM notify_marks WHERE event = ?1 AND client_id = ?2");
    if (!select) return Fail(select.error());
    select->Bind(1, event).Bind(2, client_id);
    auto row = select->Step();
    if (!row) return Fail(row.error());
    if (*row) at = select->Int(0);
    return {};
  });
  if (!done) return Fail(done.error());
  return at;
}

// Keeps one row per event and client: a repeated call overwrites the time, even with an earlier
// one. The ON CONFLICT clause needs a unique key on exactly these two columns.
Status SetNotifyMark(SideStore& store, std::string_view event, std::string_view client_id,
                     int64_t at) {
  return store.Transaction([&](SideDb& db) -> Status {
    auto upsert = db.Prepare(
        "INSERT INTO notify_marks (event, client_id, sent_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (event, client_id) DO UPDATE SET sent_at = excluded.sent_at");
    if (!upsert) return Fail(upsert.error());
    return upsert->Bind(1, event).Bind(2, client_id).Bind(3, at).Run();
  });
}

}  // namespace tunlark::database
