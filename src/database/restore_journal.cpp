/*
 * Replaces a fixed set of files as one step, guided by a journal on disk that outlives a crash.
 * The caller stages the files, then calls WriteRestoreJournal and SwitchRestoredFiles in that
 * order; at the next start FinishInterruptedRestore takes up a journal left behind. Progress is
 * not written down: a staged file still present means its entry is not switched yet, and one that
 * is gone means it is. The journal's direction says whether to go on or to undo, and its removal
 * marks the end of either.
 */
#include "database/restore_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "database/json.h"
#include "platform/files.h"

namespace tunlark::database {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournal = "restore.journal";
constexpr std::string_view kSideStore = "tunlark.db";

// One file of the restore as it stood when the journal was written: `size` is that of the staged
// file, and `had_before` tells Undo whether to bring an old file back or to delete the new one.
struct Entry {
  std::string name;
  int64_t size = 0;
  bool had_before = false;
};

// `forward` turns false once undoing has been decided, so that a later start goes on undoing and
// does not switch again.
struct Journal {
  bool forward = true;
  std::vector<Entry> entries;
};

fs::path JournalFile(const platform::Paths& paths) { return paths.opt_dir / kJournal; }

// Every derived name lies beside its file in opt_dir, because rename and link work only within one
// file system.
fs::path WithSuffix(const platform::Paths& paths, const std::string& name,
                    std::string_view suffix) {
  return paths.opt_dir / (name + std::string(suffix));
}

fs::path Kept(const platform::Paths& paths, const std::string& name) {
  return WithSuffix(paths, name, ".before-restore");
}

Error FileError(std::string_view op, const fs::path& path, int err) {
  return platform::SystemError(op, path, err);
}

bool Present(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present. A failure of any kind
  // reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<int64_t> SizeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// A rename or unlink is durable only once its folder is synced. This is best effort: errors are
// not reported.
void SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(FileError("rename", from, errno));
  return {};
}

Status Unlink(const fs::path& path) {
  // A file already gone counts as success, so a step repeated after a crash does not fail here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(FileError("remove", path, errno));
  return {};
}

Status Write(const platform::Paths& paths, const Journal& journal) {
  Json files = Json::array();
  for (const auto& entry : journal.entries) {
    files.push_back({{"name", entry.name}, {"size", entry.size}, {"had_before", entry.had_before}});
  }
  Json doc = {{"direction", journal.forward ? "forward" : "back"}, {"files", files}};
  // The atomic write also serves TurnBack, which replaces an existing journal: a crash leaves
  // either the old direction or the new one, not a torn file.
  return platform::WriteFileAtomic(JournalFile(paths), doc.dump() + "\n", 0600);
}

std::optional<Journal> Read(const platform::Paths& paths) {
  auto text = platform::ReadFile(JournalFile(paths));
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return std::nullopt;
  Journal journal;
  // Text other than "forward", or no direction at all, reads as undo.
  journal.forward = doc.value("direction", "") == "forward";
  for (const auto& file : doc["files"]) {
    if (!file.is_object() || !file.contains("name") || !file["name"].is_string() ||
        !file.contains("size") || !file["size"].is_number_integer()) {
      return std::nullopt;
    }
    Entry entry{file["name"].get<std::string>(), file["size"].get<int64_t>(),
                file.value("had_before", false)};
    const auto& known = RestoredFiles();
    // Names are joined to opt_dir and then renamed or unlinked, so only those in RestoredFiles are
    // accepted; "../x" makes the whole journal unreadable.
    if (std::find(known.begin(), known.end(), entry.name) == known.end()) return std::nullopt;
    journal.entries.push_back(std::move(entry));
  }
  return journal;
}

// The store's own journal files belong to the file they sit beside: the
// staged store must never be opened with the old one's.
Status ClearSideJournals(const platform::Paths& paths) {
  fs::path wal = WithSuffix(paths, std::string(kSideStore), "-wal");
  // A non-empty -wal can hold committed changes not yet in tunlark.db. Deleting it would lose
  // them, so the step fails instead. The -shm file is only an index that SQLite rebuilds.
  if (auto size = SizeOf(wal); size && *size > 0) {
    return Fail("tunlark.db-wal still holds data of the old tunlark.db");
  }
  if (auto removed = Unlink(wal); !removed) return removed;
  return Unlink(WithSuffix(paths, std::string(kSideStore), "-shm"));
}

// Keeps the old file as NAME.before-restore (a second name, no copy) and
// renames the staged one over it. Done again after a crash, it finds the
// staged file gone and has nothing left to do.
Status SwitchOne(const platform::Paths& paths, const Entry& entry) {
  fs::path staged = StagedFile(paths, entry.name);
  if (!Present(staged)) return {};
  fs::path target = paths.opt_dir / entry.name;
  if (Present(target)) {
    fs::path link = WithSuffix(paths, entry.name, ".before-restore.link");
    // link() refuses an existing name, so a leftover from an earlier crash has to go first.
    if (auto removed = Unlink(link); !removed) return removed;
    if (::link(target.c_str(), link.c_str()) != 0) return Fail(FileError("link", target, errno));
    // Going through a temporary name lets the rename replace an older NAME.before-restore in one
    // step, while the target keeps its own name throughout. If a crash came after this rename, the
    // repeat links the same file again; rename then succeeds without doing anything, and the .link
    // name stays until RemoveRestoreScratch.
    if (auto renamed = Rename(link, Kept(paths, entry.name)); !renamed) return renamed;
  }
  if (entry.name == kSideStore) {
    if (auto cleared = ClearSideJournals(paths); !cleared) return cleared;
  }
  // The commit point for this entry: the staged name vanishes and the target becomes the new file
  // in the same step.
  return Rename(staged, target);
}

// Puts back every file already switched and drops the staged ones; the
// journal goes last.
Status Undo(const platform::Paths& paths, const Journal& journal) {
  for (const auto& entry : journal.entries) {
    fs::path staged = StagedFile(paths, entry.name);
    // Still staged means the final rename did not happen, so the target is untouched and only the
    // staged file goes. If the switch failed at db.json, config.json is put back, while db.json
    // and tunlark.db merely lose their staged files.
    if (Present(staged)) {
      if (auto removed = Unlink(staged); !removed) return removed;
      continue;
    }
    fs::path target = paths.opt_dir / entry.name;
    if (entry.name == kSideStore) {
      if (auto cleared = ClearSideJournals(paths); !cleared) return cleared;
    }
    if (entry.had_before) {
      if (auto renamed = Rename(Kept(paths, entry.name), target); !renamed) return renamed;
    } else if (auto removed = Unlink(target); !removed) {
      return removed;
    }
  }
  // The renames must be durable before the journal goes; otherwise a power loss could leave a
  // half-done state with nothing to tell of it. The second sync makes the removal itself durable.
  SyncFolder(paths.opt_dir);
  if (auto removed = Unlink(JournalFile(paths)); !removed) return removed;
  SyncFolder(paths.opt_dir);
  return {};
}

Status Forward(const platform::Paths& paths, const Journal& journal) {
  for (const auto& entry : journal.entries) {
    // Stops at the first failure with the journal still in place; the caller then turns back.
    if (auto switched = SwitchOne(paths, entry); !switched) return switched;
  }
  SyncFolder(paths.opt_dir);
  if (auto removed = Unlink(JournalFile(paths)); !removed) return removed;
  SyncFolder(paths.opt_dir);
  return {};
}

// Turns the journal around and undoes; `why` is the failure that stopped
// the switch.
Status TurnBack(const platform::Paths& paths, Journal journal, const Error& why) {
  // The new direction is stored before the first file is put back, so a crash during the undo is
  // not taken for an unfinished switch. If it cannot be stored, no undo is tried.
  journal.forward = false;
  if (auto written = Write(paths, journal); !written) {
    return Fail(why.message + "; " + written.error().message);
  }
  if (auto undone = Undo(paths, journal); !undone) {
    return Fail(why.message + "; " + undone.error().message);
  }
  // Fails even when the undo worked, since the restore itself did not happen. Whether the undo
  // succeeded shows in the journal being gone.
  return Fail(why);
}

// No error when the files on disk are those the journal describes;
// otherwise which one is not.
Status CheckMatches(const platform::Paths& paths, const Journal& journal) {
  for (const auto& entry : journal.entries) {
    fs::path staged = StagedFile(paths, entry.name);
    // An entry is checked where its new file should be now: under the staged name before its
    // switch, under the real name after it. Only sizes are compared; a missing file gives an empty
    // size, which equals no number.
    auto size = SizeOf(Present(staged) ? staged : paths.opt_dir / entry.name);
    if (size != entry.size) return Fail(entry.name + " is not the staged file");
  }
  return {};
}

}  // namespace

// Also the list of names a journal may contain, and the order in which entries are written,
// switched and undone.
const std::vector<std::string>& RestoredFiles() {
  static const std::vector<std::string> files = {"config.json", "db.json", std::string(kSideStore)};
  return files;
}

fs::path StagedFile(const platform::Paths& paths, const std::string& name) {
  return WithSuffix(paths, name, ".restore-new");
}

Status WriteRestoreJournal(const platform::Paths& paths) {
  Journal journal;
  for (const auto& name : RestoredFiles()) {
    auto size = SizeOf(StagedFile(paths, name));
    if (!size) return Fail(FileError("stat", StagedFile(paths, name), errno));
    // Whether an old file exists has to be recorded now: after the switch the target is there in
    // either case.
    journal.entries.push_back({name, *size, Present(paths.opt_dir / name)});
  }
  return Write(paths, journal);
}

Status SwitchRestoredFiles(const platform::Paths& paths) {
  auto journal = Read(paths);
  // Works from the journal as read back from disk, the same data a later start would see. If it is
  // unreadable, nothing has been switched and no undo is tried.
  if (!journal) return Fail("restore journal unreadable");
  if (auto done = Forward(paths, *journal); !done) return TurnBack(paths, *journal, done.error());
  return {};
}

void RemoveStagedFiles(const platform::Paths& paths) {
  // With a journal present, the staged files are what tells switched entries from the rest, so
  // removing them would make Undo misjudge.
  if (Present(JournalFile(paths))) return;
  for (const auto& name : RestoredFiles()) (void)Unlink(StagedFile(paths, name));
}

std::optional<std::string> FinishInterruptedRestore(const platform::Paths& paths) {
  if (!Present(JournalFile(paths))) return std::nullopt;
  auto journal = Read(paths);
  if (!journal) {
    // Written in one step, so never half there: someone else changed it.
    RemoveStagedFiles(paths);
    (void)Unlink(JournalFile(paths));
    return "⚠️  Журнал прерванного восстановления повреждён: восстановление отменено, "
           "файлы оставлены как есть";
  }
  // Starts as a failure so that a journal already turned to "back" skips the switch and goes
  // straight to the undo, with this text as its reason.
  Status ready = Fail("остановлено на полпути");
  if (journal->forward) {
    ready = CheckMatches(paths, *journal);
    if (ready) {
      auto done = Forward(paths, *journal);
      if (done)
        return "♻️  Прерванное восстановление из резервной копии завершено при запуске";
      ready = Fail(done.error());
    }
  }
  const std::string why = ready.error().message;
  auto undone = TurnBack(paths, *journal, Error(why));
  // TurnBack returns an error in either case, so the missing journal is what shows that the undo
  // was completed.
  if (!Present(JournalFile(paths))) {
    return "↩️  Прерванное восстановление из резервной копии отменено (" +
           why + "): файлы остались прежними";
  }
  return "⚠️  Прерванное восстановление не удалось ни завершить, ни отменить: " +
         undone.error().message;
}

size_t RemoveRestoreScratch(const platform::Paths& paths) {
  // While a journal exists, the staged files are still needed to finish or undo the restore.
  if (Present(JournalFile(paths))) return 0;
  std::vector<fs::path> scratch;
  for (const char* name : {"tunlark.db.restore-tmp", "tunlark.db.backup-tmp"}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      scratch.push_back(paths.opt_dir / (std::string(name) + suffix));
    }
  }
  // The NAME.before-restore files are not on the list: they hold the old data and stay after a
  // finished restore.
  for (const auto& name : RestoredFiles()) {
    scratch.push_back(StagedFile(paths, name));
    scratch.push_back(WithSuffix(paths, name, ".before-restore.link"));
  }
  scratch.push_back(WithSuffix(paths, std::string(kSideStore), ".restore-new-journal"));
  size_t removed = 0;
  for (const auto& file : scratch) {
    // Most of these names usually do not exist; a failed unlink is simply not counted.
    if (::unlink(file.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tunlark::database
