#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// A restore's backup as it goes through the steps: the two files as text,
// the store's image as base64 until it is written out, and the records once
// checked.
struct Restorable {
  std::string config_text;
  std::string database_text;
  std::string image_base64;
  database::Config config;
  database::Database database;
};

// A backup the restore refuses: 400 "Invalid backup: WHY".
std::unexpected<Error> Refused(std::string why) {
  return Invalid("Invalid backup: " + std::move(why));
}

// A step of the restore that failed on this host: 500 "Failed to restore: …".
std::unexpected<Error> Failed(const Error& error) {
  return Fail("Failed to restore: " + error.message);
}

std::string NetworkOf(const std::string& address) {
  auto slash = address.find('/');
  std::string ip = address.substr(0, slash);
  auto dot = ip.rfind('.');
  return dot == std::string::npos ? ip : ip.substr(0, dot);
}

Status CheckRecords(const database::Database& db) {
  std::set<std::string> server_ids, client_ids, interfaces, networks;
  std::set<int64_t> ports;
  for (const auto& server : db.Servers) {
    if (!server_ids.insert(server.ID).second)
      return Invalid("db.json: two servers have the id " + server.ID);
    if (!interfaces.insert(server.Interface).second) {
      return Invalid("db.json: two servers use the interface " + server.Interface);
    }
    if (!ports.insert(server.ListenPort).second) {
      return Invalid("db.json: two servers listen on port " + std::to_string(server.ListenPort));
    }
    if (!networks.insert(NetworkOf(server.Address)).second) {
      return Invalid("db.json: two servers share the network of " + server.Address);
    }
  }
  for (const auto& client : db.Clients) {
    if (!client_ids.insert(client.ID).second)
      return Invalid("db.json: two clients have the id " + client.ID);
  }
  return {};
}

// Base64 text decoded piece by piece into `file`, so that the store's copy is
// never held twice in memory. A text that is not base64 is refused (kInvalid);
// a file that cannot be written is an error of its own.
constexpr size_t kDecodePiece = 1u << 20;  // whole groups of four characters

Status DecodeToFile(std::string_view text, const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(platform::SystemError("open", file, errno));
  Status written;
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
  if (!valid) return Invalid("not base64");
  return written;
}

// Read: the backup the request carries, within the size a restore takes,
// its manifest and its three files as sent. The store must be open, for it
// is rebuilt from the backup's.
Result<Restorable> ReadBackup(App& app, const Request& req) {
  std::string_view body = req.body;
  if (auto it = req.files.find("backup"); it != req.files.end()) body = it->second.content;
  if (body.size() > kMaxRestoreBytes) {
    return Fail(ErrorCode::kTooLarge,
                fmt::format("Backup is larger than {} MiB", kMaxRestoreBytes >> 20));
  }
  if (!app.side) {
    return Fail(ErrorCode::kUnavailable, "Restore is unavailable: tunlark.db is not open");
  }
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Refused("not a JSON document");
  if (doc.value("format", "") != kFormat) return Refused("not a tunlark backup");
  if (!doc.contains("version") || !doc["version"].is_number_integer() ||
      doc["version"].get<int64_t>() != kFormatVersion) {
    return Refused("unknown backup version");
  }
  if (!doc.contains("files") || !doc["files"].is_object()) return Refused("no files");
  Restorable out;
  Json& files = doc["files"];
  for (const char* name : {"config.json", "db.json", "tunlark.db"}) {
    if (!files.contains(name) || !files[name].is_string()) {
      return Refused(std::string(name) + ": missing");
    }
  }
  struct Entry {
    const char* name;
    std::string* target;
  } entries[] = {{"config.json", &out.config_text}, {"db.json", &out.database_text}};
  for (const auto& entry : entries) {
    auto bytes = platform::Unbase64(files[entry.name].get_ref<const std::string&>());
    if (!bytes) return Refused(std::string(entry.name) + ": not base64");
    *entry.target = std::move(*bytes);
  }
  out.image_base64 = std::move(files["tunlark.db"].get_ref<std::string&>());
  return out;
}

// Check: config.json and db.json read and checked to the last record, then
// the store's image written to `image` and checked.
Status CheckBackup(App& app, Restorable& backup, const fs::path& image) {
  auto config = database::ParseConfig(backup.config_text);
  backup.config = *config.value;
  if (config.error) return Refused("config.json: " + config.error->message);
  if (backup.config.Username.empty() || backup.config.Password.empty() ||
      backup.config.Port.empty()) {
    return Refused("config.json: no login or port");
  }
  if (auto checked = CheckBackupConfig(backup.config); !checked) {
    return Refused(checked.error().message);
  }
  if (auto second = database::ParseSecondFactor(backup.config_text); !second.Damage.empty()) {
    return Refused("config.json: second factor: " + second.Damage);
  }
  auto records = database::ParseDatabase(backup.database_text);
  backup.database = std::move(*records.value);
  if (records.error) return Refused("db.json: " + records.error->message);
  if (auto checked = CheckRecords(backup.database); !checked) {
    return Refused(checked.error().message);
  }
  if (auto checked = CheckBackupRecords(app.host, backup.database, backup.config,
                                        platform::ParseInt64(app.config.Port));
      !checked) {
    return Refused(checked.error().message);
  }

  auto written = DecodeToFile(backup.image_base64, image);
  backup.image_base64 = std::string();
  if (!written && written.error().code == ErrorCode::kInvalid) {
    return Refused("tunlark.db: not base64");
  }
  if (!written) return Failed(written.error());
  if (auto valid = database::SideStore::CheckImage(image); !valid) {
    return Refused("tunlark.db: " + valid.error().message);
  }
  return {};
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

// Keep: the restore's three files written beside their targets: the store
// rebuilt from the checked image (its rows then checked once more), the
// records with the panel's own interface rules.
Status KeepBackup(App& app, Restorable& backup, const fs::path& image) {
  const auto& paths = app.host.paths;
  if (auto built = database::SideStore::BuildFrom(image, database::StagedFile(paths, "tunlark.db"));
      !built) {
    return Failed(built.error());
  }
  // Rows whose meaning the store's schema cannot hold: the access rules and
  // speed limits go to the packet filter and the shaper.
  if (auto valid = CheckStagedStore(paths); !valid) {
    return Refused("tunlark.db: " + valid.error().message);
  }
  // Rules the panel writes itself: a backup's own would run as root.
  ReplaceInterfaceRules(backup.database, platform::GetDefaultInterface(app.host));
  backup.database_text = database::EncodeRecord(backup.database, true);
  if (auto staged = Stage(paths, backup); !staged) return Failed(staged.error());
  return {};
}

// Commit: the staged files take the place of the panel's in one journaled
// step, and the panel takes over the restored records and login.
Status CommitBackup(App& app, const Restorable& backup) {
  const auto& paths = app.host.paths;
  {
    database::DatabaseGuard db(app.database);
    // The store is closed around the switch so that its file can be renamed.
    auto switched = app.side->Replace([&paths]() -> Status {
      if (auto journal = database::WriteRestoreJournal(paths); !journal) return journal;
      return database::SwitchRestoredFiles(paths);
    });
    if (!switched) return Failed(switched.error());
    if (app.traffic) {
      if (auto reloaded = app.traffic->Reload(); !reloaded) {
        platform::Log(
            Labeled("⚠️  Не удалось прочитать учёт трафика из tunlark.db:",
                    reloaded.error()));
      }
    }
    *db = backup.database;
    if (auto attached = database::AttachClientSettings(*app.side, *db); !attached) {
      platform::Log(Labeled(
          "⚠️  Не удалось прочитать настройки клиентов из tunlark.db:",
          attached.error()));
    }
    // The reconciliation that follows restarts every interface.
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
      "♻️  Восстановлено из резервной копии: серверов {}, клиентов {}",
      backup.database.Servers.size(), backup.database.Clients.size());
  return {};
}

// After the commit the host follows the restored database as at a start.
void FollowRestore(App& app, const Restorable& backup) {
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
}

Json RestoreSummary(App& app, const Restorable& backup) {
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
  return summary;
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
  if (!app.side) return ErrorReply(res, 503, "Backup is unavailable: tunlark.db is not open");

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
  if (RequirePost(req, res) == Replied::kYes) return;
  auto backup = ReadBackup(app, req);
  if (!backup) return ErrorReply(res, backup.error());
  const auto& paths = app.host.paths;
  ScratchStore image{paths.opt_dir / "tunlark.db.restore-tmp"};
  if (auto checked = CheckBackup(app, *backup, image.file); !checked) {
    return ErrorReply(res, checked.error());
  }
  if (auto kept = KeepBackup(app, *backup, image.file); !kept) {
    database::RemoveStagedFiles(paths);
    return ErrorReply(res, kept.error());
  }
  if (auto committed = CommitBackup(app, *backup); !committed) {
    database::RemoveStagedFiles(paths);
    return ErrorReply(res, committed.error());
  }
  FollowRestore(app, *backup);
  JsonReply(res, RestoreSummary(app, *backup));
}

}  // namespace tunlark::server
