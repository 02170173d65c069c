#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <mutex>
#include <set>

#include "database/client_policy.h"
#include "database/client_settings.h"
#include "database/guard.h"
#include "database/json.h"
#include "database/password.h"
#include "database/restore_journal.h"
#include "database/store.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/probes.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/backup_checks.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/notify_hooks.h"
#include "server/policy.h"
#include "wireguard/iptables.h"
#include "wireguard/sync.h"

namespace tunlark::server {
namespace {

using database::Json;
namespace fs = std::filesystem;

// A backup is one JSON document: a manifest and the three files, each as
// base64 of its bytes. A restore checks every record and rebuilds the store
// from the rows of its copy; it never takes a file as it comes.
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

// Base64 text decoded piece by piece into `file`, so that the store's copy is
// never held twice in memory. False when the text is not base64 (or, with
// `written` set, when the file could not be written).
constexpr size_t kDecodePiece = 1u << 20;  // whole groups of four characters

bool DecodeToFile(std::string_view text, const fs::path& file, Status& written) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    written = Fail(platform::SystemError("open", file, errno));
    return true;
  }
  bool valid = true;
  for (size_t at = 0; at < text.size() && valid && written; at += kDecodePiece) {
    std::string_view piece = text.substr(at, kDecodePiece);
    // Padding may only end the whole text.
    const bool last = at + kDecodePiece >= text.size();
    auto bytes = !last && piece.find('=') != std::string_view::npos ? std::nullopt
                                                                    : platform::Unbase64(piece);
    if (!bytes) {
      valid = false;
      break;
    }
    for (size_t done = 0; done < bytes->size();) {
      ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        written = Fail(platform::SystemError("write", file, errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && written) written = Fail(platform::SystemError("close", file, errno));
  return valid;
}

// Reads and checks the backup's manifest, config.json and db.json, and writes
// its tunlark.db to `side_image`. The error is the reply: 400 with the
// reason, or 500 when the image could not be written.
std::expected<Restorable, std::pair<int, std::string>> ReadBackup(App& app, std::string_view body,
                                                                  const fs::path& side_image) {
  auto bad = [](std::string why) {
    return std::unexpected(std::pair<int, std::string>(400, "Invalid backup: " + std::move(why)));
  };
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON document");
  if (doc.value("format", "") != kFormat) return bad("not a tunlark backup");
  if (!doc.contains("version") || !doc["version"].is_number_integer() ||
      doc["version"].get<int64_t>() != kFormatVersion) {
    return bad("unknown backup version");
  }
  if (!doc.contains("files") || !doc["files"].is_object()) return bad("no files");
  Restorable out;
  const Json& files = doc["files"];
  for (const char* name : {"config.json", "db.json", "tunlark.db"}) {
    if (!files.contains(name) || !files[name].is_string()) {
      return bad(std::string(name) + ": missing");
    }
  }
  struct Entry {
    const char* name;
    std::string* target;
  } entries[] = {{"config.json", &out.config_text}, {"db.json", &out.database_text}};
  for (const auto& entry : entries) {
    auto bytes = platform::Unbase64(files[entry.name].get_ref<const std::string&>());
    if (!bytes) return bad(std::string(entry.name) + ": not base64");
    *entry.target = std::move(*bytes);
  }
  auto config = database::ParseConfig(out.config_text);
  out.config = *config.value;
  if (config.error) return bad("config.json: " + config.error->message);
  if (out.config.Username.empty() || out.config.Password.empty() || out.config.Port.empty()) {
    return bad("config.json: no login or port");
  }
  if (auto problem = CheckBackupConfig(out.config)) return bad(*problem);
  if (auto second = database::ParseSecondFactor(out.config_text); !second.Damage.empty()) {
    return bad("config.json: second factor: " + second.Damage);
  }
  auto records = database::ParseDatabase(out.database_text);
  out.database = std::move(*records.value);
  if (records.error) return bad("db.json: " + records.error->message);
  if (auto error = CheckRecords(out.database)) return bad(*error);
  if (auto problem = CheckBackupRecords(app.host, out.database, out.config,
                                        platform::ParseInt64(app.config.Port))) {
    return bad(*problem);
  }

  Status written;
  if (!DecodeToFile(files["tunlark.db"].get_ref<const std::string&>(), side_image, written)) {
    return bad("tunlark.db: not base64");
  }
  if (!written) {
    return std::unexpected(
        std::pair<int, std::string>(500, "Failed to restore: " + written.error().message));
  }
  if (auto valid = database::SideStore::CheckImage(side_image); !valid) {
    return bad("tunlark.db: " + valid.error().message);
  }
  return out;
}

size_t ForwardCount(const database::Database& db) {
  size_t count = 0;
  for (const auto& client : db.Clients) count += client.PortForwards.size();
  return count;
}

// Removes a scratch store with whatever journal files SQLite gave it.
struct ScratchStore {
  fs::path file;
  ~ScratchStore() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      fs::remove(fs::path(file.string() + suffix), ec);
  }
};

// Writes config.json and db.json of the restore beside their targets,
// complete and synced.
Status Stage(const platform::Paths& paths, const Restorable& backup) {
  using database::StagedFile;
  if (auto written =
          platform::WriteFileAtomic(StagedFile(paths, "config.json"), backup.config_text, 0600);
      !written) {
    return written;
  }
  return platform::WriteFileAtomic(StagedFile(paths, "db.json"), backup.database_text, 0600);
}

Status CheckStagedStore(const platform::Paths& paths) {
  // Opened and closed again, so that the staged file stands alone after.
  auto staged = database::SideStore::Open(database::StagedFile(paths, "tunlark.db"));
  if (!staged) return Fail(staged.error());
  return database::CheckPolicies(**staged);
}

// Appends base64 of bytes that arrive in pieces of any size.
class Base64Appender {
 public:
  explicit Base64Appender(std::string& out) : out_(out) {}
  void Add(std::string_view bytes) {
    carry_.append(bytes);
    size_t whole = carry_.size() - carry_.size() % 3;
    out_ += platform::Base64(std::string_view(carry_).substr(0, whole));
    carry_.erase(0, whole);
  }
  void Finish() {
    out_ += platform::Base64(carry_);
    carry_.clear();
  }

 private:
  std::string& out_;
  std::string carry_;
};

std::string Quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

void HandleBackup(App& app, const Request& req, Response& res) {
  const auto& paths = app.host.paths;
  const bool history = QueryValue(req, "history") != "0";
  auto config_text = platform::ReadFile(paths.ConfigFile());
  if (!config_text)
    return ErrorReply(res, 500, "Failed to read config.json: " + config_text.error().message);
  std::string database_text;
  {
    database::DatabaseGuard db(app.database);
    database_text = database::EncodeRecord(*db, true);
  }
  if (!app.side) return ErrorReply(res, 500, "Backup is unavailable: tunlark.db is not open");

  // The document is written as it is sent, with the keys in the order a
  // JSON object of them would print, the store's image encoded straight into
  // it: no second copy of the store in memory and none on disk.
  const platform::Time now = platform::LocalTime(app.host.Clock().Wall());
  std::string body = "{\n\t\"created_at\": " + Quoted(platform::FormatRFC3339(now)) +
                     ",\n\t\"files\": {\n\t\t\"config.json\": \"" + platform::Base64(*config_text) +
                     "\",\n\t\t\"db.json\": \"" + platform::Base64(database_text) +
                     "\",\n\t\t\"tunlark.db\": \"";
  database_text.clear();
  bool too_large = false;
  Base64Appender image(body);
  auto written = app.side->WriteImage(history, [&](std::string_view piece) -> Status {
    image.Add(piece);
    if (body.size() > kMaxRestoreBytes) {
      too_large = true;
      return Fail("too large");
    }
    return {};
  });
  if (too_large) {
    return ErrorReply(res, 500,
                      fmt::format("Backup would be larger than the {} MiB a restore takes: leave "
                                  "the traffic history out with ?history=0",
                                  kMaxRestoreBytes >> 20));
  }
  if (!written)
    return ErrorReply(res, 500, "Failed to copy tunlark.db: " + written.error().message);
  image.Finish();
  body +=
      fmt::format("\"\n\t}},\n\t\"format\": \"{}\",\n\t\"hostname\": {},\n\t\"version\": {}\n}}\n",
                  kFormat, Quoted(HostName()), kFormatVersion);

  res.status = 200;
  res.set_header("Content-Disposition",
                 "attachment; filename=tunlark-backup-" + Stamp(now) + ".json");
  res.set_header("Cache-Control", "no-store");
  res.body = std::move(body);
  res.set_header("Content-Type", "application/json");
}

void HandleRestore(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string_view body = req.body;
  if (auto it = req.files.find("backup"); it != req.files.end()) body = it->second.content;
  if (body.size() > kMaxRestoreBytes) {
    return ErrorReply(res, 413,
                      fmt::format("Backup is larger than {} MiB", kMaxRestoreBytes >> 20));
  }
  if (!app.side) return ErrorReply(res, 500, "Restore is unavailable: tunlark.db is not open");
  const auto& paths = app.host.paths;
  ScratchStore image{paths.opt_dir / "tunlark.db.restore-tmp"};
  auto read = ReadBackup(app, body, image.file);
  if (!read) return ErrorReply(res, read.error().first, read.error().second);
  auto& backup = *read;

  if (auto built =
          database::SideStore::BuildFrom(image.file, database::StagedFile(paths, "tunlark.db"));
      !built) {
    database::RemoveStagedFiles(paths);
    return ErrorReply(res, 500, "Failed to restore: " + built.error().message);
  }
  // Rows whose meaning the store's schema cannot hold: the access rules and
  // speed limits go to the packet filter and the shaper.
  if (auto valid = CheckStagedStore(paths); !valid) {
    database::RemoveStagedFiles(paths);
    return ErrorReply(res, 400, "Invalid backup: tunlark.db: " + valid.error().message);
  }
  // Rules the panel writes itself: a backup's own would run as root.
  ReplaceInterfaceRules(backup.database, platform::GetDefaultInterface(app.host));
  backup.database_text = database::EncodeRecord(backup.database, true);
  if (auto staged = Stage(paths, backup); !staged) {
    database::RemoveStagedFiles(paths);
    return ErrorReply(res, 500, "Failed to restore: " + staged.error().message);
  }

  {
    database::DatabaseGuard db(app.database);
    // The switch is one journaled step; the store is closed around it so
    // that its file can be renamed.
    auto switched = app.side->Replace([&paths]() -> Status {
      if (auto journal = database::WriteRestoreJournal(paths); !journal) return journal;
      return database::SwitchRestoredFiles(paths);
    });
    if (!switched) {
      database::RemoveStagedFiles(paths);
      return ErrorReply(res, 500, "Failed to restore: " + switched.error().message);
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
    if (auto attached = database::AttachClientSettings(*app.side, *db); !attached) {
      platform::Log(Labeled("⚠️  Не удалось прочитать настройки клиентов из tunlark.db:",
                            attached.error()));
    }
    // The reconciliation below restarts every interface.
    CountersStartAgain(app, *db);
    // Not saved through the guard: the file was switched above.
    db.MarkChanged();
    app.SetUsername(backup.config.Username);
    // The password and second factor of the restored file take over the login.
    app.access.Reset({backup.config.Password, database::ParseSecondFactor(backup.config_text)});
  }
  app.access.EndAllTickets();
  app.sessions.Clear();
  platform::Logf(
      "♻️  Восстановлено из резервной копии: серверов {}, "
      "клиентов "
      "{}",
      backup.database.Servers.size(), backup.database.Clients.size());

  // The host follows the restored database as at a start.
  auto warn = [](std::string_view label, const Status& status) {
    if (!status) platform::Log(Labeled(label, status.error()));
  };
  warn("Предупреждение: ошибка очистки iptables:", wireguard::CleanIPTables(app.host));
  warn("Предупреждение: ошибка настройки базовых правил:", wireguard::SetupBasicIPTables(app.host));
  const auto enabled = EnabledServers(app);
  warn("Предупреждение: ошибка синхронизации:",
       wireguard::SyncWireGuardWithDatabase(app.host, app.database));
  ApplyStoredPolicies(app);
  // The restored store brings its own channels.
  if (app.notifier) app.notifier->Reload();
  Notify(app, NotifyEvent{"restore",
                          0,
                          "",
                          "",
                          {{"servers", std::to_string(backup.database.Servers.size())},
                           {"clients", std::to_string(backup.database.Clients.size())}}});
  ReportFailedStarts(app, enabled);

  Json summary = Json::object();
  summary["status"] = "ok";
  summary["servers"] = backup.database.Servers.size();
  summary["clients"] = backup.database.Clients.size();
  summary["forwards"] = ForwardCount(backup.database);
  // Servers of the backup that are on but could not be started here (their
  // port taken, say): the reconciliation switched them off.
  Json not_started = Json::array();
  {
    database::DatabaseGuard db(app.database);
    for (const auto& wanted : backup.database.Servers) {
      if (!wanted.Enabled) continue;
      const auto* now_server = database::FindServer(*db, wanted.ID);
      if (now_server && !now_server->Enabled) not_started.push_back(wanted.Interface);
    }
  }
  if (!not_started.empty()) summary["servers_not_started"] = not_started;
  JsonReply(res, summary);
}

}  // namespace tunlark::server
