/*
 * Brings a wg-quick configuration into the panel's database from the console. The text is read and
 * parsed, a plan is made against the stored database and printed, and only then do the refusals
 * and the question follow. After a yes the plan is committed, the database saved and the outcome
 * audited. Each stage needs the result of the one before it, and a failure ends the command with
 * status 1.
 */
#include "cli/import.h"

#include <fmt/format.h>

#include <filesystem>

#include "cli/console.h"
#include "cli/service.h"
#include "database/audit.h"
#include "database/removed.h"
#include "database/sidestore.h"
#include "database/store.h"
#include "database/wgquick.h"
#include "platform/files.h"
#include "platform/log.h"
#include "wireguard/import.h"

namespace tunlark::cli {
namespace {

using platform::EscapeControls;

// The stem is the name the planner is given for the source: the interface taken from a kept copy's
// name, or the file name without ".conf".
struct Source {
  std::string text;
  std::string stem;
};

// A kept copy when FILE names one, else the file at that path.
Result<Source> ReadSource(const platform::Paths& paths, const std::string& file) {
  // A slash marks FILE as a path, so "./NAME" reaches a local file even when NAME looks like a
  // kept copy. A copy that cannot be read falls through, and the error reported is then that of
  // the path.
  if (file.find('/') == std::string::npos && database::IsRemovedCopyName(file)) {
    if (auto copy = database::ReadRemovedCopy(paths, file); copy) {
      return Source{std::move(*copy), database::RemovedCopyInterface(file)};
    }
  }
  auto text = platform::ReadFile(file);
  if (!text) return Fail(text.error());
  std::string stem = std::filesystem::path(file).filename().string();
  // Five is the length of ".conf": "/etc/wireguard/wg0.conf" gives "wg0.conf", then "wg0". Other
  // endings stay, so "wg0.conf.bak" is kept whole.
  if (stem.ends_with(".conf")) stem.resize(stem.size() - 5);
  return Source{std::move(*text), std::move(stem)};
}

void PrintUsage(const platform::Paths& paths) {
  Println("Использование: tunlark import ФАЙЛ");
  Println("   ФАЙЛ — конфигурация wg-quick или имя сохранённой копии");
  const auto copies = database::ListRemovedCopies(paths);
  if (copies.empty()) return;
  Println(fmt::format("💾 Сохранённые копии ({}):", paths.RemovedDir().string()));
  for (const auto& name : copies) Println("   " + EscapeControls(name));
}

void PrintList(std::string_view heading, const std::vector<std::string>& items) {
  if (items.empty()) return;
  Println(heading);
  for (const auto& item : items) Println("   • " + item);
}

void PrintPlan(const wireguard::ImportPlan& plan) {
  Println(fmt::format("🖥️  Сервер: {} ({}), адрес {}, порт {}",
                      EscapeControls(plan.name), plan.interface, EscapeControls(plan.address),
                      plan.listen_port));
  if (!plan.dns.empty()) Println("🌐 DNS для клиентов: " + EscapeControls(plan.dns));
  Println(fmt::format("👥 Клиенты ({}):", plan.peers.size()));
  for (const auto& peer : plan.peers) {
    // A wg-quick server file lists its peers by public key only, hence the fixed remark that the
    // private key is absent.
    Println(fmt::format("   • {} — {} (без закрытого ключа)", EscapeControls(peer.name),
                        peer.address.empty() ? "нет адреса" : peer.address));
  }
  PrintList("⛔ Конфликты:", plan.conflicts);
  PrintList("⚠️  Не переносится:", plan.losses);
}

Result<database::Database> LoadOrEmpty(const platform::Paths& paths) {
  auto loaded = database::LoadDatabase(paths);
  if (!loaded.error) return std::move(*loaded.value);
  // Only a missing file may start an empty database. ImportConfig saves this object over the
  // stored one, so treating a damaged file as empty would lose what it held.
  if (loaded.error->code != ErrorCode::kNotFound) return Fail(*loaded.error);
  database::Database db;
  db.Servers.SetPresent();
  db.Clients.SetPresent();
  return db;
}

}  // namespace

// The audit log's entry of an import made at the console, as the API's
// entries read; written only into a tunlark.db that is already there.
void AuditImport(platform::Host& host, const std::string& file, const database::Server* server,
                 int status) {
  // With an error code, exists() answers false instead of throwing, so a failed check merely skips
  // the entry. No audit problem changes the import's own result.
  std::error_code ec;
  if (!std::filesystem::exists(host.paths.SideStoreFile(), ec)) return;
  auto store = database::SideStore::Open(host.paths.SideStoreFile());
  if (!store) return;
  database::AuditEntry entry;
  entry.At = platform::UnixSeconds(host.Clock().Wall());
  entry.Actor = "console";
  entry.ActorKind = "console";
  entry.Method = "CLI";
  entry.Route = "tunlark import";
  entry.ObjectKind = "server";
  // There is no server when the commit failed; the entry then has an empty ID and carries the
  // file's name instead.
  entry.ObjectID = server ? server->ID : "";
  entry.ObjectName = server ? server->Name : std::filesystem::path(file).filename().string();
  entry.Status = status;
  (void)database::AppendAudit(**store, entry);
}

int ImportConfig(platform::Host& host, const std::string& file) {
  if (file.empty()) {
    PrintUsage(host.paths);
    return 1;
  }
  auto source = ReadSource(host.paths, file);
  if (!source) {
    Println(
        fmt::format("❌ Не удалось прочитать {}: {}", EscapeControls(file), source.error().message));
    return 1;
  }
  auto config = database::ParseWgQuick(source->text);
  if (!config) {
    Println("❌ " + config.error().ru);
    return 1;
  }
  auto db = LoadOrEmpty(host.paths);
  if (!db) {
    Println("❌ Ошибка загрузки базы данных: " + db.error().message);
    return 1;
  }
  const auto plan = wireguard::PlanImport(host.paths, *db, *config, source->stem, "");
  Println(fmt::format("📥 Импорт конфигурации {}", EscapeControls(file)));
  // Printed before the conflicts are acted on, so the user sees the whole plan, clients and losses
  // included, even when the import is refused.
  PrintPlan(plan);
  if (!plan.conflicts.empty()) {
    Println("❌ Импорт невозможен, пока есть конфликты");
    return 1;
  }
  // The running panel keeps its own copy of the database and would write
  // over what is stored here.
  if (isRunning(host.paths)) {
    Println(
        "⚠️  Панель запущена: импортируйте в веб-интерфейсе (📥 Импорт) или остановите её "
        "(tunlark stop) и повторите");
    return 1;
  }
  // End of input counts as no, so a run without a terminal cancels here with status 0. Neither a
  // cancelled nor a refused import leaves an audit entry.
  if (!askYesNo("Импортировать? (y/n): ")) {
    Println("Импорт отменён");
    return 0;
  }
  // Commit and save fail separately, and the audit shows which: a failed commit is recorded
  // without a server, a failed save with the one just created. Both carry status 500.
  auto server = wireguard::CommitImport(host, *db, plan);
  if (!server) {
    Println("❌ Ошибка импорта: " + server.error().message);
    AuditImport(host, file, nullptr, 500);
    return 1;
  }
  if (auto saved = database::SaveDatabase(host.paths, *db); !saved) {
    Println("❌ Ошибка сохранения базы данных: " + saved.error().message);
    AuditImport(host, file, &*server, 500);
    return 1;
  }
  AuditImport(host, file, &*server, 200);
  Println(fmt::format("✅ Сервер {} ({}) импортирован, клиентов: {}", EscapeControls(server->Name),
                      server->Interface, plan.peers.size()));
  return 0;
}

}  // namespace tunlark::cli
