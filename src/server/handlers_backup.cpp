#include <unistd.h>

#include <expected>
#include <mutex>
#include <set>

#include "database/guard.h"
#include "database/json.h"
#include "database/password.h"
#include "database/store.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/time.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/policy.h"
#include "wireguard/iptables.h"
#include "wireguard/sync.h"

namespace tunlark::server {
namespace {

using database::Json;
namespace fs = std::filesystem;

// A backup is one JSON document: a manifest and the three files, each as
// base64 of its exact bytes, so that a restore writes them back unchanged.
constexpr std::string_view kFormat = "tunlark-backup";
constexpr int kFormatVersion = 1;

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string Stamp(const platform::Time& now) {
  std::string text = platform::FormatRFC3339(now);  // 2026-12-21T10:00:00...
  std::string stamp;
  for (char c : text.substr(0, 19)) {
    if (c != '-' && c != ':') stamp += c == 'T' ? '-' : c;
  }
  return stamp;
}

// The files a restore would write, checked to the last record.
struct Restorable {
  std::string config_text;
  std::string database_text;
  std::string side_bytes;
  database::Config config;
  database::Database database;
};

std::string NetworkOf(const std::string& address) {
  auto slash = address.find('/');
  std::string ip = address.substr(0, slash);
  auto dot = ip.rfind('.');
  return dot == std::string::npos ? ip : ip.substr(0, dot);
}

std::optional<std::string> CheckRecords(const database::Database& db) {
  std::set<std::string> server_ids, client_ids, interfaces, networks;
  std::set<int64_t> ports;
  for (const auto& server : db.Servers) {
    if (!server_ids.insert(server.ID).second)
      return "db.json: two servers have the id " + server.ID;
    if (!interfaces.insert(server.Interface).second) {
      return "db.json: two servers use the interface " + server.Interface;
    }
    if (!ports.insert(server.ListenPort).second) {
      return "db.json: two servers listen on port " + std::to_string(server.ListenPort);
    }
    if (!networks.insert(NetworkOf(server.Address)).second) {
      return "db.json: two servers share the network of " + server.Address;
    }
  }
  for (const auto& client : db.Clients) {
    if (!client_ids.insert(client.ID).second)
      return "db.json: two clients have the id " + client.ID;
  }
  return std::nullopt;
}

std::unexpected<std::string> Bad(std::string why) { return std::unexpected(std::move(why)); }

std::expected<Restorable, std::string> ReadBackup(std::string_view body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Bad("not a JSON document");
  if (doc.value("format", "") != kFormat) return Bad("not a tunlark backup");
  if (!doc.contains("version") || !doc["version"].is_number_integer() ||
      doc["version"].get<int64_t>() != kFormatVersion) {
    return Bad("unknown backup version");
  }
  if (!doc.contains("files") || !doc["files"].is_object()) return Bad("no files");
  Restorable out;
  const Json& files = doc["files"];
  struct Entry {
    const char* name;
    std::string* target;
  } entries[] = {{"config.json", &out.config_text},
                 {"db.json", &out.database_text},
                 {"tunlark.db", &out.side_bytes}};
  for (const auto& entry : entries) {
    if (!files.contains(entry.name) || !files[entry.name].is_string()) {
      return Bad(std::string(entry.name) + ": missing");
    }
    auto bytes = platform::Unbase64(files[entry.name].get<std::string>());
    if (!bytes) return Bad(std::string(entry.name) + ": not base64");
    *entry.target = std::move(*bytes);
  }
  auto config = database::ParseConfig(out.config_text);
  out.config = *config.value;
  if (config.error) return Bad("config.json: " + config.error->message);
  if (out.config.Username.empty() || out.config.Password.empty() || out.config.Port.empty()) {
    return Bad("config.json: no login or port");
  }
  auto records = database::ParseDatabase(out.database_text);
  out.database = std::move(*records.value);
  if (records.error) return Bad("db.json: " + records.error->message);
  if (auto error = CheckRecords(out.database)) return Bad(*error);
  return out;
}

size_t ForwardCount(const database::Database& db) {
  size_t count = 0;
  for (const auto& client : db.Clients) count += client.PortForwards.size();
  return count;
}

// Keeps the file as NAME.before-restore; a file that is not there is fine.
Status KeepBefore(const fs::path& file) {
  auto text = platform::ReadFile(file);
  if (!text) return text.error().code == ErrorCode::kNotFound ? Status() : Fail(text.error());
  fs::path kept = file;
  kept += ".before-restore";
  return platform::WriteFileAtomic(kept, *text, 0600);
}

}  // namespace

void HandleBackup(App& app, const Request&, Response& res) {
  const auto& paths = app.host.paths;
  auto config_text = platform::ReadFile(paths.ConfigFile());
  if (!config_text)
    return ErrorReply(res, 500, "Failed to read config.json: " + config_text.error().message);
  std::string database_text;
  {
    database::DatabaseGuard db(app.database);
    database_text = database::EncodeRecord(*db, true);
  }
  if (!app.side) return ErrorReply(res, 500, "Backup is unavailable: tunlark.db is not open");
  fs::path copy = paths.opt_dir / "tunlark.db.backup-tmp";
  auto copied = app.side->BackupTo(copy);
  auto side_bytes =
      copied ? platform::ReadFile(copy) : Result<std::string>(std::unexpected(copied.error()));
  std::error_code ec;
  fs::remove(copy, ec);
  if (!side_bytes)
    return ErrorReply(res, 500, "Failed to copy tunlark.db: " + side_bytes.error().message);

  platform::Time now = platform::Time::Now();
  Json doc = Json::object();
  doc["format"] = kFormat;
  doc["version"] = kFormatVersion;
  doc["created_at"] = platform::FormatRFC3339(now);
  doc["hostname"] = HostName();
  doc["files"] = Json::object();
  doc["files"]["config.json"] = platform::Base64(*config_text);
  doc["files"]["db.json"] = platform::Base64(database_text);
  doc["files"]["tunlark.db"] = platform::Base64(*side_bytes);

  res.status = 200;
  res.set_header("Content-Disposition",
                 "attachment; filename=tunlark-backup-" + Stamp(now) + ".json");
  res.set_header("Cache-Control", "no-store");
  res.set_content(doc.dump(1, '\t', true, Json::error_handler_t::replace) + "\n",
                  "application/json");
}

void HandleRestore(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string_view body = req.body;
  if (auto it = req.files.find("backup"); it != req.files.end()) body = it->second.content;
  if (body.size() > kMaxRestoreBytes) return ErrorReply(res, 413, "Backup is larger than 64 MiB");
  auto read = ReadBackup(body);
  if (!read) return ErrorReply(res, 400, "Invalid backup: " + read.error());
  auto& backup = *read;
  const auto& paths = app.host.paths;

  fs::path side_copy = paths.opt_dir / "tunlark.db.restore-tmp";
  struct Cleanup {
    fs::path file;
    ~Cleanup() {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(fs::path(file.string() + suffix), ec);
    }
  } cleanup{side_copy};
  if (auto written = platform::WriteFile(side_copy, backup.side_bytes, 0600); !written) {
    return ErrorReply(res, 500, "Failed to restore: " + written.error().message);
  }
  if (auto valid = database::SideStore::Check(side_copy); !valid) {
    return ErrorReply(res, 400, "Invalid backup: tunlark.db: " + valid.error().message);
  }
  if (!app.side) return ErrorReply(res, 500, "Restore is unavailable: tunlark.db is not open");

  {
    database::DatabaseGuard db(app.database);
    for (const auto& file : {paths.ConfigFile(), paths.DatabaseFile()}) {
      if (auto kept = KeepBefore(file); !kept) {
        return ErrorReply(
            res, 500, "Failed to keep " + file.filename().string() + ": " + kept.error().message);
      }
    }
    fs::path side_before = paths.SideStoreFile();
    side_before += ".before-restore";
    if (auto kept = app.side->BackupTo(side_before); !kept) {
      return ErrorReply(res, 500, "Failed to keep tunlark.db: " + kept.error().message);
    }
    if (auto written = platform::WriteFileAtomic(paths.ConfigFile(), backup.config_text, 0600);
        !written) {
      return ErrorReply(res, 500, "Failed to restore config.json: " + written.error().message);
    }
    if (auto written = platform::WriteFileAtomic(paths.DatabaseFile(), backup.database_text, 0600);
        !written) {
      return ErrorReply(res, 500, "Failed to restore db.json: " + written.error().message);
    }
    if (auto restored = app.side->RestoreFrom(side_copy); !restored) {
      return ErrorReply(res, 500, "Failed to restore tunlark.db: " + restored.error().message);
    }
    if (app.traffic) {
      if (auto reloaded = app.traffic->Reload(); !reloaded) {
        platform::Log(
            Labeled("⚠️  Не удалось прочитать учёт трафика из "
                    "tunlark.db:",
                    reloaded.error()));
      }
    }
    *db = backup.database;
    // Not saved through the guard: the file was written above.
    db.MarkChanged();
    app.SetLogin(backup.config.Username, backup.config.Password);
    // The password and second factor of the restored file take over the login.
    app.access.Reset({backup.config.Password, database::ParseSecondFactor(backup.config_text)});
  }
  app.access.EndAllTickets();
  app.sessions.Clear();
  platform::Logf(
      "♻️  Восстановлено из резервной копии: серверов {}, клиентов "
      "{}",
      backup.database.Servers.size(), backup.database.Clients.size());

  // The host follows the restored database as at a start.
  auto warn = [](std::string_view label, const Status& status) {
    if (!status) platform::Log(Labeled(label, status.error()));
  };
  warn("Предупреждение: ошибка очистки iptables:", wireguard::CleanIPTables(app.host));
  warn("Предупреждение: ошибка настройки базовых правил:", wireguard::SetupBasicIPTables(app.host));
  warn("Предупреждение: ошибка синхронизации:",
       wireguard::SyncWireGuardWithDatabase(app.host, app.database));
  ApplyStoredPolicies(app);

  Json summary = Json::object();
  summary["status"] = "ok";
  summary["servers"] = backup.database.Servers.size();
  summary["clients"] = backup.database.Clients.size();
  summary["forwards"] = ForwardCount(backup.database);
  JsonReply(res, summary);
}

}  // namespace tunlark::server
