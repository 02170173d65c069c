/*
 * Recreates on disk the states that a killed restore can leave, then checks that the next start
 * ends with all files new or all files old, never a mixture. A staged file carries the suffix
 * .restore-new and the kept old one .before-restore; the journal marks that a switch is under way.
 * While the journal exists the staged files are needed, so the sweep of scratch files does nothing
 * until the start has dealt with it.
 */
#include "database/restore_journal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_runner.h"
#include "platform/files.h"

namespace tunlark::database {
namespace {

namespace fs = std::filesystem;

// opt_dir with the three files of a panel and a restore staged beside them,
// its journal written: the moment before the first rename.
class RestoreJournalTest : public ::testing::Test {
 protected:
  RestoreJournalTest() {
    paths_.opt_dir = dir_.path();
    for (const auto& name : RestoredFiles()) {
      Put(name, "old " + name);
      // "(longer)" gives the staged text another length than the old one; "old" and "new" alone
      // would be equally long.
      Put(name + ".restore-new", "new " + name + " (longer)");
    }
    // Written after the staged files, since a staged file changed later must no longer agree with
    // the journal.
    EXPECT_TRUE(WriteRestoreJournal(paths_));
  }

  void Put(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step.
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  std::string Get(const std::string& name) {
    return platform::ReadFile(dir_.path() / name).value_or("<none>");
  }
  // What a killed switch had done to `name` before it died.
  void SwitchByHand(const std::string& name) {
    // The link comes first, so the old content has a second name before the rename replaces it. It
    // throws if the .before-restore name already exists.
    fs::create_hard_link(dir_.path() / name, dir_.path() / (name + ".before-restore"));
    fs::rename(dir_.path() / (name + ".restore-new"), dir_.path() / name);
  }
  bool Journal() { return fs::exists(dir_.path() / "restore.journal"); }

  testing::LogCapture log_;
  testing::TempDir dir_;
  platform::Paths paths_;
};

TEST_F(RestoreJournalTest, StartFinishesASwitchKilledAtAnyStep) {
  // Zero means killed right after the journal was written; the full count means that every rename
  // is done and only the journal is left.
  for (size_t done = 0; done <= RestoredFiles().size(); ++done) {
    SCOPED_TRACE(done);
    for (const auto& name : RestoredFiles()) {
      Put(name, "old " + name);
      Put(name + ".restore-new", "new " + name + " (longer)");
      // A copy kept by the previous round would make the hard link in SwitchByHand fail.
      fs::remove(dir_.path() / (name + ".before-restore"));
    }
    ASSERT_TRUE(WriteRestoreJournal(paths_));
    for (size_t i = 0; i < done; ++i) SwitchByHand(RestoredFiles()[i]);

    auto line = FinishInterruptedRestore(paths_);
    ASSERT_TRUE(line);
    EXPECT_EQ(
        "♻️  Прерванное восстановление из резервной копии завершено при "
        "запуске",
        *line);
    for (const auto& name : RestoredFiles()) {
      EXPECT_EQ("new " + name + " (longer)", Get(name));
      // Finishing keeps the old files under their second name, for those switched by hand and
      // those switched by the start alike.
      EXPECT_EQ("old " + name, Get(name + ".before-restore"));
      EXPECT_FALSE(fs::exists(dir_.path() / (name + ".restore-new")));
    }
    EXPECT_FALSE(Journal());
  }
  EXPECT_FALSE(FinishInterruptedRestore(paths_)) << "without a journal a start does nothing";
}

TEST_F(RestoreJournalTest, StartUndoesASwitchItCannotFinish) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* why;
  } cases[] = {
      {"a staged file that is not the journal's", [this] { Put("db.json.restore-new", "cut"); },
       "db.json is not the staged file"},
      {"the old store's log still holding data", [this] { Put("tunlark.db-wal", "frames"); },
       "tunlark.db-wal still holds data of the old tunlark.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : RestoredFiles()) {
      Put(name, "old " + name);
      Put(name + ".restore-new", "new " + name + " (longer)");
    }
    fs::remove(dir_.path() / "tunlark.db-wal");
    ASSERT_TRUE(WriteRestoreJournal(paths_));
    // One file is already new when the fault appears, so the start has a rename to take back. The
    // second round can link this name again only if the undo has removed the kept copy.
    SwitchByHand("config.json");
    c.fault();
    auto line = FinishInterruptedRestore(paths_);
    ASSERT_TRUE(line);
    EXPECT_EQ(std::string("↩️  Прерванное восстановление из резервной копии отменено "
                          "(") +
                  c.why + "): файлы остались прежними",
              *line);
    // The undo also drops the staged files, so no later start can pick them up.
    for (const auto& name : RestoredFiles()) {
      EXPECT_EQ("old " + name, Get(name));
      EXPECT_FALSE(fs::exists(dir_.path() / (name + ".restore-new")));
    }
    EXPECT_FALSE(Journal());
  }
}

TEST_F(RestoreJournalTest, ScratchOfKilledRestoresAndBackupsIsSweptButNotWhileAJournalWaits) {
  const char* scratch[] = {"tunlark.db.restore-tmp", "tunlark.db.restore-tmp-wal",
                           "tunlark.db.restore-tmp-shm", "tunlark.db.backup-tmp",
                           "tunlark.db.restore-new-journal"};
  for (const char* name : scratch) Put(name, "copy with token hashes");
  Put("notes.txt", "mine");
  EXPECT_EQ(0u, RemoveRestoreScratch(paths_)) << "staged files wait for the journal's start";
  ASSERT_TRUE(FinishInterruptedRestore(paths_));
  // Staged files with no journal belong to no switch, so now they count as scratch and add to the
  // number removed.
  for (const auto& name : RestoredFiles()) Put(name + ".restore-new", "given up");
  EXPECT_EQ(std::size(scratch) + RestoredFiles().size(), RemoveRestoreScratch(paths_));
  for (const char* name : scratch) EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
  EXPECT_EQ("mine", Get("notes.txt"));
  // The sweep leaves the restored files themselves and unrelated files such as notes.txt.
  EXPECT_EQ("new config.json (longer)", Get("config.json"));
}

}  // namespace
}  // namespace tunlark::database
