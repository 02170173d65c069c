/*
 * Checks how the configuration and the database are loaded and saved as JSON files, and how
 * temporary files left by an interrupted save are cleared away. Most tests put a file or an
 * obstacle into a temporary folder, call the load or save function, then look at the returned
 * value, the returned error and what is on disk. A load can return a value and an error together,
 * so the tests check the two separately. The clean-up tests use their own set of folders and count
 * what was removed.
 */
#include "database/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_runner.h"
#include "platform/files.h"

namespace tunlark::database {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps each byte as it is, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string, not an error.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary: it is closed when the statement ends, so the text is in the file
// before the next call reads it. An existing file is overwritten.
void Put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Golden(const char* name) { return Slurp(fs::path(TUNLARK_TEST_DATA) / name); }

using testing::ModeOf;
using testing::Names;

class StoreTest : public ::testing::Test {
 protected:
  // The configuration and database paths are both found below opt_dir, so setting it keeps a test
  // inside its temporary folder.
  StoreTest() { paths_.opt_dir = dir_.path(); }
  testing::TempDir dir_;
  platform::Paths paths_;
};

TEST_F(StoreTest, NewConfigIsTheSixLineDefaultWithMode0600) {
  // The expected record and the golden file both hold one particular initial password; a build
  // with another one could not match them.
  if (InitialPassword() != "qoltz") GTEST_SKIP() << "built with another initial password";
  auto loaded = LoadConfig(paths_);
  ASSERT_FALSE(loaded.error.has_value()) << loaded.error->message;
  ASSERT_TRUE(loaded.value.has_value());
  EXPECT_EQ((Config{"8080", "0.0.0.0", "admin", "qoltz"}), *loaded.value);
  EXPECT_EQ(Golden("config_default.json"), Slurp(paths_.ConfigFile()));
  EXPECT_EQ(0600u, ModeOf(paths_.ConfigFile()));
  // The file is alone in its folder, so the write left no temporary behind.
  EXPECT_EQ((std::vector<std::string>{"config.json"}), Names(dir_.path()));

  // The second load finds the file that the first one created and must read the same record from
  // it.
  auto again = LoadConfig(paths_);
  ASSERT_FALSE(again.error.has_value());
  EXPECT_EQ(*loaded.value, *again.value);
}

TEST_F(StoreTest, ExistingConfigIsReadAndNotRewritten) {
  const std::string text =
      R"({"port":"9000","address":"127.0.0.1","username":"root","password":"s3cret","extra":1})";
  Put(paths_.ConfigFile(), text);
  auto loaded = LoadConfig(paths_);
  ASSERT_FALSE(loaded.error.has_value());
  EXPECT_EQ((Config{"9000", "127.0.0.1", "root", "s3cret"}), *loaded.value);
  // Comparing the text shows that the unknown key "extra" and the spacing survive: loading does
  // not write the file back in its own form.
  EXPECT_EQ(text, Slurp(paths_.ConfigFile()));
}

TEST_F(StoreTest, ConfigWithWrongTypeComesBackWithTheErrorAndTheOtherFields) {
  Put(paths_.ConfigFile(),
      R"({"port":8080,"address":"0.0.0.0","username":"admin","password":"p"})");
  auto loaded = LoadConfig(paths_);
  EXPECT_TRUE(loaded.error.has_value());
  ASSERT_TRUE(loaded.value.has_value());
  // The port is a number where a string is expected, so it stays empty, while the fields after it
  // are still read.
  EXPECT_EQ((Config{"", "0.0.0.0", "admin", "p"}), *loaded.value);
}

// Creating the default file fails when its folder is missing. The load hands back that error
// without a record and does not create the folder.
TEST_F(StoreTest, ConfigWithoutFolderReturnsTheWriteErrorAndNoRecord) {
  paths_.opt_dir = dir_.path() / "missing";
  auto loaded = LoadConfig(paths_);
  EXPECT_FALSE(loaded.value.has_value());
  ASSERT_TRUE(loaded.error.has_value());
  EXPECT_NE(std::string::npos, loaded.error->message.find("config.json")) << loaded.error->message;
  EXPECT_FALSE(fs::exists(paths_.opt_dir));
}

TEST_F(StoreTest, ConfigThatCannotBeReadIsAnErrorAndStaysAsItIs) {
  // A folder at this path exists but cannot be read as a file. That must not be taken for a
  // missing configuration, which would be replaced by the default.
  fs::create_directory(paths_.ConfigFile());
  auto loaded = LoadConfig(paths_);
  EXPECT_FALSE(loaded.value.has_value());
  EXPECT_TRUE(loaded.error.has_value());
  EXPECT_TRUE(fs::is_directory(paths_.ConfigFile()));
}

TEST_F(StoreTest, DatabaseRoundTripsByteForByte) {
  const std::string golden = Golden("db_roundtrip.json");
  Put(paths_.DatabaseFile(), golden);
  auto loaded = LoadDatabase(paths_);
  ASSERT_FALSE(loaded.error.has_value()) << loaded.error->message;
  ASSERT_TRUE(loaded.value.has_value());
  const Database& db = *loaded.value;

  // What the file says reached the record.
  ASSERT_EQ(2u, db.Servers.size());
  ASSERT_EQ(3u, db.Clients.size());
  EXPECT_EQ("Офис & дом", db.Servers[0].Name);
  EXPECT_EQ(51820, db.Servers[0].ListenPort);
  EXPECT_EQ(123456789, db.Servers[0].CreatedAt.nanos);
  // Offsets are in seconds: 3 * 3600 = 10800 is +03:00, and the phone's below is -19800, which is
  // -05:30. They are kept so that saving writes each time in the zone it came with.
  EXPECT_EQ(3 * 3600, db.Servers[0].CreatedAt.offset);
  EXPECT_FALSE(db.Servers[1].Enabled);
  const Client& phone = db.Clients[0];
  // Characters that JSON writers treat differently: &, < and >, the line separator U+2028 as three
  // UTF-8 bytes, a quote, a backslash, a tab and a line feed.
  EXPECT_EQ("a & b <c>\xE2\x80\xA8\"q\" \\ tab\there\nnext line", phone.Comment);
  EXPECT_EQ((std::vector<PortForward>{{8080, "tcp", "web & api"}, {53, "both", ""}}),
            phone.PortForwards.items());
  EXPECT_EQ(-(5 * 3600 + 30 * 60), phone.CreatedAt.offset);
  EXPECT_TRUE(db.Clients[1].LastHandshake.IsZero());
  // Client 1 has a null list and client 2 an empty one. Were the two merged on loading, the saved
  // file would no longer match the golden one.
  EXPECT_TRUE(db.Clients[1].PortForwards.null());
  EXPECT_FALSE(db.Clients[2].PortForwards.null());
  EXPECT_TRUE(db.Clients[2].PortForwards.empty());
  // The largest 64-bit value would be rounded if it passed through a double, which holds 53 bits
  // exactly.
  EXPECT_EQ(INT64_MAX, db.Clients[2].RxBytes);

  // With the file removed first, equal bytes below can come only from the save.
  fs::remove(paths_.DatabaseFile());
  ASSERT_TRUE(SaveDatabase(paths_, db).has_value());
  EXPECT_EQ(golden, Slurp(paths_.DatabaseFile()));
}

TEST_F(StoreTest, NewDatabaseIsFourLines) {
  Database db;
  db.Servers.SetPresent();
  db.Clients.SetPresent();
  ASSERT_TRUE(SaveDatabase(paths_, db).has_value());
  // Empty lists stay on one line and no line feed follows the last brace; a null list is written
  // as null.
  EXPECT_EQ("{\n  \"servers\": [],\n  \"clients\": []\n}", Slurp(paths_.DatabaseFile()));

  db.Clients.SetNull();
  ASSERT_TRUE(SaveDatabase(paths_, db).has_value());
  EXPECT_EQ("{\n  \"servers\": [],\n  \"clients\": null\n}", Slurp(paths_.DatabaseFile()));
}

TEST_F(StoreTest, SaveReplacesTheFileInOneStep) {
  Put(paths_.DatabaseFile(), "old content");
  ::chmod(paths_.DatabaseFile().c_str(), 0644);
  // The open descriptor keeps the old file's content reachable after its name points to a new
  // file. Writing in place would change what it reads.
  int old_fd = ::open(paths_.DatabaseFile().c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  // With a umask of 0, nothing but the save itself can bring the mode down to 0600.
  const mode_t umask_before = ::umask(0);  // the mode must not depend on it

  Database db;
  db.Servers.push_back(Server{});
  auto saved = SaveDatabase(paths_, db);
  ::umask(umask_before);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;

  // The old file was replaced, not written in place: its reader still sees
  // the old bytes.
  char buffer[32] = {};
  // "old content" is 11 bytes long. The buffer is zeroed and larger, so it also ends as a C
  // string.
  EXPECT_EQ(11, ::read(old_fd, buffer, sizeof buffer));
  ::close(old_fd);
  EXPECT_EQ("old content", std::string(buffer));

  EXPECT_EQ(0600u, ModeOf(paths_.DatabaseFile()));
  EXPECT_EQ((std::vector<std::string>{"db.json"}), Names(dir_.path()));
  auto back = LoadDatabase(paths_);
  ASSERT_FALSE(back.error.has_value());
  EXPECT_EQ(db, *back.value);
}

TEST_F(StoreTest, FailedSaveLeavesNoTemporaryFile) {
  // A folder in the way makes the final rename fail.
  fs::create_directories(paths_.DatabaseFile() / "inside");
  auto saved = SaveDatabase(paths_, Database{});
  EXPECT_FALSE(saved.has_value());
  // The entry left is the folder that was in the way; the temporary written before the rename is
  // gone.
  EXPECT_EQ((std::vector<std::string>{"db.json"}), Names(dir_.path()));
}

TEST_F(StoreTest, SaveIntoMissingFolderFailsAndCreatesNothing) {
  paths_.opt_dir = dir_.path() / "missing";
  Database db;
  auto saved = SaveDatabase(paths_, db);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(std::string::npos, saved.error().message.find("db.json")) << saved.error().message;
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(StoreTest, MissingDatabaseIsNotFound) {
  auto loaded = LoadDatabase(paths_);
  EXPECT_FALSE(loaded.value.has_value());
  ASSERT_TRUE(loaded.error.has_value());
  // A missing database has its own error code, and unlike a missing configuration it is not
  // replaced by a default.
  EXPECT_EQ(ErrorCode::kNotFound, loaded.error->code);
}

TEST_F(StoreTest, DatabaseWithWrongTypeComesBackWithTheError) {
  Put(paths_.DatabaseFile(), R"({"servers":[{"id":"1","enabled":"yes"}],"clients":null})");
  auto loaded = LoadDatabase(paths_);
  EXPECT_TRUE(loaded.error.has_value());
  ASSERT_TRUE(loaded.value.has_value());
  ASSERT_EQ(1u, loaded.value->Servers.size());
  // "enabled" holds a string instead of a boolean. The error is reported, yet the server stays in
  // the list with the id read before it.
  EXPECT_EQ("1", loaded.value->Servers[0].ID);
}

}  // namespace
}  // namespace tunlark::database

namespace tunlark::database {
namespace {

// A name counts as the writer's when it is a file it writes in that very folder, followed by
// ".tmp" and exactly 16 lowercase hex digits. One digit more, capital letters, a database name in
// the WireGuard folder or an interface name without a number keeps the file.
TEST(LeftoverTemporaries, OnlyTheWritersOwnNamesInItsFoldersGo) {
  testing::TempDir dir;
  platform::Paths paths;
  paths.opt_dir = dir.path() / "opt";
  paths.wireguard_dir = dir.path() / "wireguard";
  paths.unit_file = dir.path() / "systemd" / "tunlark.service";
  for (const auto& d : {paths.opt_dir, paths.wireguard_dir, paths.unit_file.parent_path()}) {
    fs::create_directories(d);
  }
  const std::string hex = "0123456789abcdef";
  const struct {
    fs::path path;
    bool removed;
  } files[] = {
      {paths.opt_dir / ("db.json.tmp" + hex), true},
      {paths.opt_dir / ("db.json.before-restore.tmp" + hex), true},
      {paths.opt_dir / ("config.json.before-restore.tmp" + hex), true},
      {paths.opt_dir / ("config.json.tmp" + hex), true},
      {paths.opt_dir / ("tunlark.tmp" + hex), true},
      {paths.wireguard_dir / ("wg0.conf.tmp" + hex), true},
      {paths.wireguard_dir / ("wg17.conf.tmpffffffffffffffff"), true},
      {paths.unit_file.parent_path() / ("tunlark.service.tmp" + hex), true},
      // Not names the writer makes, or not for files it writes there.
      {paths.opt_dir / "db.json", false},
      {paths.opt_dir / "db.json.tmp", false},
      {paths.opt_dir / ("db.json.tmp" + hex + "0"), false},
      {paths.opt_dir / "db.json.tmp0123456789ABCDEF", false},
      {paths.opt_dir / ("other.json.tmp" + hex), false},
      {paths.opt_dir / ("wg0.conf.tmp" + hex), false},
      {paths.wireguard_dir / ("db.json.tmp" + hex), false},
      {paths.wireguard_dir / ("wgx.conf.tmp" + hex), false},
      {paths.wireguard_dir / ("wg.conf.tmp" + hex), false},
      {paths.wireguard_dir / ("office.conf.tmp" + hex), false},
      {paths.wireguard_dir / "wg0.conf", false},
      {paths.unit_file.parent_path() / ("other.service.tmp" + hex), false},
  };
  for (const auto& f : files) Put(f.path, "x");
  // A folder with a temporary's name is not the writer's.
  fs::create_directories(paths.opt_dir / ("config.json.tmp" + hex + "d"));
  // This name fits the pattern in full, so only the check for a regular file can spare it.
  fs::create_directories(paths.wireguard_dir / ("wg3.conf.tmp" + hex));

  // Eight matches the rows marked true. The second run below finds nothing more to remove.
  EXPECT_EQ(8u, RemoveLeftoverTemporaries(paths));
  for (const auto& f : files) EXPECT_EQ(!f.removed, fs::exists(f.path)) << f.path;
  EXPECT_TRUE(fs::is_directory(paths.wireguard_dir / ("wg3.conf.tmp" + hex)));
  EXPECT_EQ(0u, RemoveLeftoverTemporaries(paths));
}

// None of the three folders exists, as before a first installation: the count is 0 and nothing is
// thrown.
TEST(LeftoverTemporaries, MissingFoldersAreNoError) {
  testing::TempDir dir;
  platform::Paths paths;
  paths.opt_dir = dir.path() / "none";
  paths.wireguard_dir = dir.path() / "none2";
  paths.unit_file = dir.path() / "none3" / "tunlark.service";
  EXPECT_EQ(0u, RemoveLeftoverTemporaries(paths));
}

}  // namespace
}  // namespace tunlark::database
