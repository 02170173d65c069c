#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::database {

// A restore replaces config.json, db.json and tunlark.db in opt_dir as one
// step that survives a crash. Each new file is first staged complete and
// synced as NAME.restore-new; then the journal "restore.journal" is written
// and synced; then, file by file, the old one is kept as NAME.before-restore
// and the staged one renamed over it; last the journal goes. A start that
// finds the journal finishes the switch, or undoes it when it cannot.

// The files a restore replaces, in the order of the switch.
const std::vector<std::string>& RestoredFiles();

// "NAME.restore-new" in opt_dir.
std::filesystem::path StagedFile(const platform::Paths& paths, const std::string& name);

// Writes and syncs the journal for the staged files, which must all be there.
[[nodiscard]] Status WriteRestoreJournal(const platform::Paths& paths);

// Puts every staged file in place and removes the journal. On failure the
// files already switched are put back, the staged ones removed and the
// journal removed; only when even that fails does the journal stay, for the
// next start to finish.
[[nodiscard]] Status SwitchRestoredFiles(const platform::Paths& paths);

// Removes every staged file of a restore given up before its journal; with
// a journal there they stay, for the next start.
void RemoveStagedFiles(const platform::Paths& paths);

// What a start did with a journal it found: nothing when there was none;
// otherwise the one line to log.
std::optional<std::string> FinishInterruptedRestore(const platform::Paths& paths);

// Removes the scratch files of restores and backups that a killed panel
// left behind (only while no journal is there). Returns how many went.
size_t RemoveRestoreScratch(const platform::Paths& paths);

}  // namespace tunlark::database
