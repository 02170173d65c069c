/*
 * Checks the pass that makes the host's WireGuard interfaces, configuration files, peers and port
 * forwards match the database. The fixture scripts the answers of the system commands, a test
 * fills the database and the configuration folder, and Sync runs one whole pass. The results are
 * read from the commands the runner recorded, the captured log, the files left on disk and the
 * saved database. The order checked throughout is stray interfaces first, then stray files, then
 * the servers in database order with their clients. Most failures along the way are expected as
 * log lines while the pass still succeeds.
 */
#include "wireguard/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "database/removed.h"
#include "database/store.h"
#include "fake_runner.h"
#include "platform/files.h"
#include "platform/time.h"
#include "records.h"

namespace tunlark::wireguard {
namespace {

using database::Client;
using database::PortForward;
using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using Commands = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// The listing of the configuration files in `dir`, a folder whose path
// needs no quoting.
std::vector<std::string> ListConfigs(const std::filesystem::path& dir) {
  // The text must equal the command that the code runs, since it serves both as the key of a
  // scripted answer and as an expected value. It prints one name per line without ".conf"; in a
  // folder without such files the complaint of `ls` is thrown away.
  return {"sh", "-c",
          "ls " + dir.string() + "/*.conf 2>/dev/null | xargs -n1 basename | sed 's/.conf$//'"};
}

// `want` appears in `lines` in this order, other lines between allowed: the
// operations called log their own lines in between.
::testing::AssertionResult InOrder(const Lines& want, const Lines& lines) {
  // Each search starts behind the previous match, so a line named twice in `want` has to appear
  // twice in the log.
  auto at = lines.begin();
  for (const auto& line : want) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure()
             << "missing or out of order: \"" << line << "\" in:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Counts whole lines that are equal, not lines that contain the text.
size_t Count(const Lines& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// A host whose configuration folder is listed for real by the `ls` command
// line, whose IP forwarding is on and whose default interface is eth0.
class SyncTest : public ::testing::Test {
 protected:
  // Scripts match on the beginning of a command. The short {"sh", "-c"} answers the lookup of the
  // default interface with eth0, while the listing below is registered with its full text.
  SyncTest() : host(FakeHost(runner, dir.path())) {
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    runner.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
    // The answer is worked out when the command runs, so it shows files that a test added after
    // this constructor and leaves out files that the pass has already removed.
    runner.On(ListConfigs(host.paths.wireguard_dir), [this](const FakeRunner::Call&) {
      // A set gives the names in sorted order, as `ls` does, whatever order the folder is walked
      // in.
      std::set<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(host.paths.wireguard_dir)) {
        if (entry.path().extension() == ".conf") names.insert(entry.path().stem().string());
      }
      std::string out;
      for (const auto& name : names) out += name + "\n";
      return FakeRunner::Answer{out, std::nullopt};
    });
    // Lists that are present but empty, as opposed to null, so that a database without records is
    // saved and loaded back as the same value.
    db.Servers.SetPresent();
    db.Clients.SetPresent();
  }

  // Sets the names that `wg show interfaces` prints, which is what the pass takes as running. An
  // empty text means that none is.
  void Running(const std::string& names) {
    runner.On({"wg", "show", "interfaces"}, FakeRunner::Answer{names, std::nullopt});
  }

  void WriteConfig(const std::string& name, const std::string& text = "[Interface]\n") {
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(platform::WriteFile(host.paths.InterfaceConfig(name), text, 0600));
  }
  bool HasConfig(const std::string& name) {
    return platform::Exists(host.paths.InterfaceConfig(name));
  }

  // Returns the stored record so that a test can change more of it. Use the reference before
  // adding the next server, because growing the list may move its records.
  Server& AddServer(std::string id, std::string name, std::string iface, bool enabled) {
    Server server = testing::TestServer(std::move(id), std::move(iface));
    server.Name = std::move(name);
    server.Enabled = enabled;
    db.Servers.push_back(server);
    return db.Servers.back();
  }

  Client& AddClient(std::string server_id, std::string name, std::string key, std::string address,
                    bool enabled) {
    // The id is built from `name` before the next line moves the name away.
    Client client = testing::TestClient("c-" + name, std::move(server_id), std::move(address));
    client.Name = std::move(name);
    client.PublicKey = std::move(key);
    client.Enabled = enabled;
    db.Clients.push_back(client);
    return db.Clients.back();
  }

  // The pass is given the shared database, not a guard as UpdateStats is, and does its own
  // locking.
  Status Sync() { return SyncWireGuardWithDatabase(host, shared); }

  Commands Tool(const std::string& tool) { return runner.Commands(tool); }
  // The `wg set` calls are the ones that change peers; the `wg show` calls are left out.
  Commands WgSet() {
    Commands out;
    for (const auto& c : runner.Commands("wg")) {
      if (c.size() > 1 && c[1] == "set") out.push_back(c);
    }
    return out;
  }

  // The order matters: `host` is built from `runner` and `dir`, `shared` from the paths in `host`,
  // and `db` refers to the records in `shared`.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  database::SharedDatabase shared{host.paths};
  Database& db = testing::Records(shared);
};

// The listing run for real: the reconciliation finds the stray files of the
// configured folder, even one whose path the shell would otherwise expand,
// and the host's own folder gives the listing's usual text.
TEST_F(SyncTest, ListsTheConfiguredFolderForReal) {
  // A shell would replace an unquoted $HOME in this path and list some other folder, so the stray
  // file is found only if the path is quoted.
  host.paths.wireguard_dir = dir.path() / "wireguard$HOME";
  std::filesystem::create_directory(host.paths.wireguard_dir);
  for (const char* name : {"stray.conf", "notes.txt"}) {
    ASSERT_TRUE(platform::WriteFile(host.paths.wireguard_dir / name, "", 0600));
  }
  // Commands that start with "ls " go to a real shell, since quoting can be tested only there. The
  // others get the fixture's usual answer.
  runner.On({"sh", "-c"}, [](const FakeRunner::Call& call) {
    if (!call.argv[2].starts_with("ls ")) return FakeRunner::Answer{"eth0\n", std::nullopt};
    platform::ProcessRunner real;
    auto run = real.Run(call.argv, Capture::kStdout);
    return FakeRunner::Answer{run.output, std::nullopt};
  });
  LogCapture log;
  EXPECT_TRUE(Sync());
  EXPECT_FALSE(std::filesystem::exists(host.paths.wireguard_dir / "stray.conf"));
  // notes.txt is not matched by *.conf, so the pass does not touch it.
  EXPECT_TRUE(std::filesystem::exists(host.paths.wireguard_dir / "notes.txt"));
  // Pins the helper's own text for the usual folder, because the other tests compare against what
  // the helper returns.
  EXPECT_EQ((std::vector<std::string>{"sh", "-c",
                                      "ls /etc/wireguard/*.conf 2>/dev/null | xargs -n1 basename "
                                      "| sed 's/.conf$//'"}),
            ListConfigs("/etc/wireguard"));
}

TEST_F(SyncTest, ListsInterfacesAndFilesOnceHoldingTheLock) {
  bool held_while_listing = false;
  // The script doubles as a probe: it notes whether the lock is held at the moment the interfaces
  // are listed.
  runner.On({"wg", "show", "interfaces"}, [&](const FakeRunner::Call&) {
    held_while_listing = testing::LockHeld(shared);
    return FakeRunner::Answer{};
  });
  LogCapture log;
  EXPECT_TRUE(Sync());

  // With no servers and nothing stray these two listings are the whole run: no default interface
  // is looked up and no rule is touched.
  EXPECT_EQ((Commands{{"wg", "show", "interfaces"}, ListConfigs(host.paths.wireguard_dir)}),
            runner.Commands());
  EXPECT_EQ(Capture::kStdout, runner.calls[0].capture);
  EXPECT_EQ(Capture::kStdout, runner.calls[1].capture);
  EXPECT_TRUE(held_while_listing);
  EXPECT_FALSE(testing::LockHeld(shared));
  EXPECT_EQ((Lines{"🔄 Синхронизация WireGuard с базой данных...",
                   "📋 База данных - единственный источник истины", "✅ Синхронизация завершена"}),
            log.Lines());
  // The database is saved even though the pass changed nothing in it.
  EXPECT_EQ(db, database::LoadDatabase(host.paths).value);
}

TEST_F(SyncTest, StrayInterfaceIsTakenDownWithItsFile) {
  Running("wg5\n");
  WriteConfig("wg5");
  LogCapture log;
  EXPECT_TRUE(Sync());

  // The interface goes down before the files are listed. By then its file is gone as well, so the
  // listing does not report wg5 a second time.
  EXPECT_EQ((Commands{{"wg", "show", "interfaces"},
                      {"wg-quick", "down", "wg5"},
                      ListConfigs(host.paths.wireguard_dir)}),
            runner.Commands());
  EXPECT_FALSE(HasConfig("wg5"));
  const auto copies = database::ListRemovedCopies(host.paths);
  ASSERT_EQ(1u, copies.size());
  // The copy is logged before the removal is reported: the file has to be kept somewhere before it
  // may go.
  EXPECT_EQ(
      (Lines{"🔄 Синхронизация WireGuard с базой данных...",
             "📋 База данных - единственный источник истины",
             "  ❌ Интерфейс wg5 не найден в БД - удаление...",
             "    💾 Копия конфига сохранена: " + (host.paths.RemovedDir() / copies[0]).string(),
             "    ✅ Интерфейс wg5 удален", "✅ Синхронизация завершена"}),
      log.Lines());
}

// Nothing is destroyed: each stray file is kept, 0600 in a 0700 folder,
// named by its interface and the time, before it goes; the rest runs as it
// always did.
TEST_F(SyncTest, StrayFilesAreKeptBeforeTheyAreRemoved) {
  Running("wg5\n");
  WriteConfig("wg5", "[Interface]\nPrivateKey = five\n");
  WriteConfig("old", "[Interface]\nPrivateKey = old\n");
  // Taken before the pass to find the date in the names of the copies: the characters at 0, 5 and
  // 8 of 2025-12-21 give 20251221. The time of day is not compared, since it may move on during
  // the pass.
  const std::string before = platform::FormatRFC3339(platform::LocalTime(host.Clock().Wall()));
  LogCapture log;
  EXPECT_TRUE(Sync());

  EXPECT_FALSE(HasConfig("wg5"));
  EXPECT_FALSE(HasConfig("old"));
  const auto copies = database::ListRemovedCopies(host.paths);
  ASSERT_EQ(2u, copies.size());
  // Keyed by the interface name taken out of each file name, so the checks do not depend on the
  // order of the copies.
  std::map<std::string, std::string> by_interface;
  for (const auto& name : copies) {
    const auto path = host.paths.RemovedDir() / name;
    by_interface[database::RemovedCopyInterface(name)] = platform::ReadFile(path).value_or("");
    // The files hold private keys, so the copies may be read by their owner alone, and the folder
    // below may be entered by its owner alone.
    EXPECT_EQ(0600, testing::ModeOf(path)) << name;
    // NAME-YYYYMMDD-HHMMSS.conf in local time.
    const std::string stamp = before.substr(0, 4) + before.substr(5, 2) + before.substr(8, 2);
    EXPECT_NE(std::string::npos, name.find("-" + stamp + "-")) << name;
  }
  EXPECT_EQ(0700, testing::ModeOf(host.paths.RemovedDir()));
  EXPECT_EQ("[Interface]\nPrivateKey = five\n", by_interface["wg5"]);
  EXPECT_EQ("[Interface]\nPrivateKey = old\n", by_interface["old"]);
  // The copy is taken while the interface still runs on its file.
  EXPECT_EQ((Commands{{"wg", "show", "interfaces"},
                      {"wg-quick", "down", "wg5"},
                      ListConfigs(host.paths.wireguard_dir)}),
            runner.Commands());
  // wg5 was kept while its interface was taken down; "old" has no interface and goes through the
  // second step, the one for stray files.
  EXPECT_TRUE(InOrder({"  🗑️  Удаление конфига " +
                           host.paths.InterfaceConfig("old").string() + " (не в БД)...",
                       "    💾 Копия конфига сохранена: " +
                           (host.paths.RemovedDir() /
                            *std::find_if(copies.begin(), copies.end(),
                                          [](const auto& n) { return n.starts_with("old-"); }))
                               .string(),
                       "    ✅ Конфиг удален"},
                      log.Lines()));
}

// A file that cannot be kept is not removed; an interface is still taken down.
TEST_F(SyncTest, FileThatCannotBeKeptStays) {
  // A plain file where the folder should be makes every copy fail.
  ASSERT_TRUE(platform::WriteFile(host.paths.RemovedDir(), "in the way", 0600));
  Running("wg5\n");
  WriteConfig("wg5");
  WriteConfig("old");
  LogCapture log;
  EXPECT_TRUE(Sync());

  EXPECT_TRUE(HasConfig("wg5"));
  EXPECT_TRUE(HasConfig("old"));
  // The interface is taken down all the same: what depends on the copy is the removal of the file.
  EXPECT_EQ((Commands{{"wg-quick", "down", "wg5"}}), Tool("wg-quick"));
  const Lines lines = log.Lines();
  // Three failures for two files: wg5 is tried when its interface is taken down and, as its file
  // is still there, once more among the stray files, along with "old".
  EXPECT_EQ(3, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
              return line.starts_with(
                  "    ⚠️  Не удалось сохранить копию конфига, он оставлен: ");
            }));
  EXPECT_EQ(0u, Count(lines, "    ✅ Конфиг удален"));
  EXPECT_EQ(0u, Count(lines, "    ✅ Интерфейс wg5 удален"));
}

TEST_F(SyncTest, StrayInterfaceWithoutFileLogsTheDeletionError) {
  // The interface runs but has no file in the folder, so there is nothing to copy and removing the
  // file fails.
  Running("wgx\n");
  LogCapture log;
  EXPECT_TRUE(Sync());

  const Lines lines = log.Lines();
  // Two opening lines, the heading, the error and the closing line. The error ends in a system
  // message, so only its beginning is compared.
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("  ❌ Интерфейс wgx не найден в БД - удаление...", lines[2]);
  EXPECT_TRUE(
      lines[3].starts_with("    ⚠️  Ошибка удаления интерфейса: "))
      << lines[3];
}

TEST_F(SyncTest, StrayConfigFilesAreDeletedAndServerFilesKept) {
  // The server is disabled, yet its file is not stray: what counts is that the database knows the
  // interface.
  AddServer("s1", "Office", "wg0", false);
  WriteConfig("old");
  WriteConfig("wg0", "keep");
  LogCapture log;
  EXPECT_TRUE(Sync());

  EXPECT_FALSE(HasConfig("old"));
  // The text is compared as well, because a server that is not started must not have its file
  // rewritten.
  EXPECT_EQ("keep", platform::ReadFile(host.paths.InterfaceConfig("wg0")).value_or(""));
  const auto copies = database::ListRemovedCopies(host.paths);
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ(
      (Lines{"🔄 Синхронизация WireGuard с базой данных...",
             "📋 База данных - единственный источник истины",
             "  🗑️  Удаление конфига " +
                 host.paths.InterfaceConfig("old").string() + " (не в БД)...",
             "    💾 Копия конфига сохранена: " + (host.paths.RemovedDir() / copies[0]).string(),
             "    ✅ Конфиг удален", "  🔧 Синхронизация сервера Office (wg0)...",
             "✅ Синхронизация завершена"}),
      log.Lines());
}

TEST_F(SyncTest, ConfigFileThatCannotBeDeletedIsLogged) {
  // The listing names a file that does not exist, as if it had vanished between the listing and
  // the removal.
  runner.On(ListConfigs(host.paths.wireguard_dir), FakeRunner::Answer{"gone\n", std::nullopt});
  LogCapture log;
  EXPECT_TRUE(Sync());

  const Lines lines = log.Lines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("  🗑️  Удаление конфига " +
                host.paths.InterfaceConfig("gone").string() + " (не в БД)...",
            lines[2]);
  // The deletion error follows the heading directly: there was nothing to keep, so no line about a
  // copy comes between them.
  EXPECT_TRUE(lines[3].starts_with("    ⚠️  Ошибка удаления конфига: "))
      << lines[3];
}

TEST_F(SyncTest, FailedListingsRemoveNothing) {
  // Without the listings the pass cannot tell what is stray. A failure therefore counts as an
  // empty list, and "old" stays although no server owns it.
  runner.Fails({"wg", "show", "interfaces"});
  runner.Fails(ListConfigs(host.paths.wireguard_dir));
  AddServer("s1", "Office", "wg0", true);
  WriteConfig("old");
  LogCapture log;
  EXPECT_TRUE(Sync());

  EXPECT_TRUE(HasConfig("old"));
  // The enabled server counts as not running: started without a stop first.
  EXPECT_EQ((Commands{{"wg-quick", "up", "wg0"}}), Tool("wg-quick"));
  // With no known running interface there is nothing to restart, so the line about a restart must
  // not appear.
  EXPECT_EQ(
      0u, Count(log.Lines(), "    🔄 Интерфейс уже запущен, перезапускаю для применения правил..."));
}

TEST_F(SyncTest, EnabledServerIsRestartedAndGetsPeersAndForwardsOfEnabledClients) {
  Running("wg0\n");
  AddServer("s1", "Office", "wg0", true);
  AddServer("s2", "Other", "wg1", false);
  AddClient("s1", "laptop", "KEYA", "10.8.0.2", true);
  Client& phone = AddClient("s1", "phone", "KEYB", "10.8.0.3", true);
  // `phone` points into the client list, so its forwards are added before the next AddClient.
  phone.PortForwards.push_back(PortForward{8080, "tcp", ""});
  phone.PortForwards.push_back(PortForward{53, "udp", ""});
  AddClient("s1", "tablet", "KEYC", "10.8.0.4", false);
  AddClient("s2", "guest", "KEYD", "10.8.0.2", true);
  // What the interface holds after the restart: a single peer that no client of the server owns.
  runner.On({"wg", "show", "wg0", "allowed-ips"},
            FakeRunner::Answer{"OLDKEY\t10.8.0.9/32\n", std::nullopt});
  LogCapture log;
  EXPECT_TRUE(Sync());

  EXPECT_EQ((Commands{{"wg-quick", "down", "wg0"}, {"wg-quick", "up", "wg0"}}), Tool("wg-quick"));
  // The unknown peer is removed first, then the enabled clients are added in database order. KEYC
  // is missing because its client is disabled, KEYD because its server is.
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "OLDKEY", "remove"},
                      {"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.2/32"},
                      {"wg", "set", "wg0", "peer", "KEYB", "allowed-ips", "10.8.0.3/32"}}),
            WgSet());
  // Only phone's two forwards: a DNAT and an ACCEPT rule each.
  Commands dnat;
  // Other iptables calls are recorded too, so pick the DNAT rules, one for each applied forward.
  for (const auto& c : Tool("iptables")) {
    if (std::find(c.begin(), c.end(), "DNAT") != c.end()) dnat.push_back(c);
  }
  EXPECT_EQ((Commands{{"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "tcp",
                       "--dport", "8080", "-j", "DNAT", "--to-destination", "10.8.0.3:8080"},
                      {"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "udp",
                       "--dport", "53", "-j", "DNAT", "--to-destination", "10.8.0.3:53"}}),
            dnat);

  const Lines lines = log.Lines();
  // InOrder, not equality, because the steps that are called log further lines of their own.
  EXPECT_TRUE(InOrder({"  🔧 Синхронизация сервера Office (wg0)...",
                       "    🔄 Интерфейс уже запущен, перезапускаю для применения правил...",
                       "    🚀 Запуск интерфейса wg0...",
                       "    🧹 Очистка всех peers...", "    📤 Загрузка peers из БД...",
                       "    🔀 Применяю 2 пробросов портов для phone...", "    ✅ Загружено 2 peers",
                       "  🔧 Синхронизация сервера Other (wg1)...", "✅ Синхронизация завершена"},
                      lines));
  EXPECT_EQ(1u, Count(lines, "    🔀 Применяю 2 пробросов портов для phone..."));
  // The disabled, not running server: only its heading.
  EXPECT_EQ("  🔧 Синхронизация сервера Other (wg1)...", lines[lines.size() - 2]);
}

// The lines from the peer clearing to the count of loaded peers.
Lines PeerLines(const Lines& lines) {
  auto first = std::find(lines.begin(), lines.end(), "    🧹 Очистка всех peers...");
  auto last = std::find_if(first, lines.end(),
                           [](const std::string& l) { return l.starts_with("    ✅ Загружено"); });
  // If either end is missing, the result is empty and cannot pass for an expected block. Otherwise
  // the closing line is included.
  return last == lines.end() ? Lines{} : Lines(first, last + 1);
}

TEST_F(SyncTest, PeersThatTheStartLoadedAreKeptAndTheRestPutRight) {
  static const std::string kForward = "    🔀 Применяю проброс порта 80 (tcp)";
  static const std::string kForwardDone = "    ✅ Проброс порта настроен";
  static const struct {
    const char* label;
    std::string live;  // `wg show wg0 allowed-ips` after wg-quick up
    Commands wg_set;
    // The count in the "Удалено" line is the number of live peers found, not of removals: the
    // first case logs 2 with no command at all, and the second logs 3 with two removals. An empty
    // interface has no such line.
    Lines lines;
  } cases[] = {
      {"as in the file",
       "KEYA\t10.8.0.2/32\nKEYB\t10.8.0.3/32\n",
       {},
       {"    🧹 Очистка всех peers...", "      🗑️  Удалено 2 peers",
        "    📤 Загрузка peers из БД...", "    🔀 Применяю 1 пробросов портов для phone...", kForward,
        kForwardDone, "    ✅ Загружено 2 peers"}},
      {"stray, disabled, wrong address and missing peers",
       "OLD\t10.8.0.9/32\nKEYC\t10.8.0.4/32\nKEYB\t10.8.0.3/32 10.8.0.7/32\n",
       {{"wg", "set", "wg0", "peer", "OLD", "remove"},
        {"wg", "set", "wg0", "peer", "KEYC", "remove"},
        {"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.2/32"},
        {"wg", "set", "wg0", "peer", "KEYB", "allowed-ips", "10.8.0.3/32"}},
       {"    🧹 Очистка всех peers...", "      🗑️  Удалено 3 peers",
        "    📤 Загрузка peers из БД...", "    🔀 Применяю 1 пробросов портов для phone...", kForward,
        kForwardDone, "    ✅ Загружено 2 peers"}},
      {"a peer without addresses",
       "KEYA\t(none)\nKEYB\t10.8.0.3/32\n",
       {{"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.2/32"}},
       {"    🧹 Очистка всех peers...", "      🗑️  Удалено 2 peers",
        "    📤 Загрузка peers из БД...", "    🔀 Применяю 1 пробросов портов для phone...", kForward,
        kForwardDone, "    ✅ Загружено 2 peers"}},
      {"an empty interface",
       "",
       {{"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.2/32"},
        {"wg", "set", "wg0", "peer", "KEYB", "allowed-ips", "10.8.0.3/32"}},
       {"    🧹 Очистка всех peers...", "    📤 Загрузка peers из БД...",
        "    🔀 Применяю 1 пробросов портов для phone...", kForward, kForwardDone,
        "    ✅ Загружено 2 peers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The runner outlives the case, so the calls recorded for the previous one have to go.
    runner.calls.clear();
    db = Database{};
    db.Servers.SetPresent();
    AddServer("s1", "Office", "wg0", true);
    AddClient("s1", "laptop", "KEYA", "10.8.0.2", true);
    AddClient("s1", "phone", "KEYB", "10.8.0.3", true).PortForwards.push_back({80, "tcp", ""});
    AddClient("s1", "tablet", "KEYC", "10.8.0.4", false);
    runner.On({"wg", "show", "wg0", "allowed-ips"}, FakeRunner::Answer{c.live, std::nullopt});
    // A new capture for each case, so its lines do not mix with those of the case before.
    LogCapture log;
    EXPECT_TRUE(Sync());

    // An exact comparison: a peer that is already right must cause no command, as setting it again
    // would be needless work on a live interface.
    EXPECT_EQ(c.wg_set, WgSet());
    EXPECT_EQ(c.lines, PeerLines(log.Lines()));
    // The port forward rules were reset with the filter: they always go in.
    EXPECT_EQ(1u, Count(log.Lines(), kForward));
  }
}

TEST_F(SyncTest, ListingFailureOrSharedKeysFallBackToTheFullReload) {
  AddServer("s1", "Office", "wg0", true);
  AddClient("s1", "laptop", "KEYA", "10.8.0.2", true);
  AddClient("s1", "phone", "KEYB", "10.8.0.3", true);
  // Without the list of live peers there is nothing to compare with, so every enabled client is
  // set again.
  runner.Fails({"wg", "show", "wg0", "allowed-ips"}, 1);
  {
    // The block ends this capture before the second half of the test starts its own.
    LogCapture log;
    EXPECT_TRUE(Sync());
    EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.2/32"},
                        {"wg", "set", "wg0", "peer", "KEYB", "allowed-ips", "10.8.0.3/32"}}),
              WgSet());
    EXPECT_EQ((Lines{"    🧹 Очистка всех peers...",
                     "    ⚠️  Ошибка очистки: exit status 1",
                     "    📤 Загрузка peers из БД...", "    ✅ Загружено 2 peers"}),
              PeerLines(log.Lines()));
  }

  // Two clients with one key: each command runs as it always did.
  runner.calls.clear();
  // With one key on two clients, a comparison by key could not say which address is right, so the
  // reload removes the live peers and runs one command per client.
  db.Clients[1].PublicKey = "KEYA";
  runner.On({"wg", "show", "wg0", "peers"}, FakeRunner::Answer{"KEYA\n", std::nullopt});
  LogCapture log;
  EXPECT_TRUE(Sync());
  // One removal for the one live peer, then the key is set twice. The count of loaded peers is
  // still 2, because it counts clients, not keys.
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "KEYA", "remove"},
                      {"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.2/32"},
                      {"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.3/32"}}),
            WgSet());
  EXPECT_EQ(
      (Lines{"    🧹 Очистка всех peers...", "      🗑️  Удалено 1 peers",
             "    📤 Загрузка peers из БД...", "    ✅ Загружено 2 peers"}),
      PeerLines(log.Lines()));
}

TEST_F(SyncTest, PeerThatCannotBeAddedIsNotCountedAndGetsNoForwards) {
  AddServer("s1", "Office", "wg0", true);
  Client& laptop = AddClient("s1", "laptop", "KEYA", "10.8.0.2", true);
  laptop.PortForwards.push_back(PortForward{8080, "tcp", ""});
  AddClient("s1", "phone", "KEYB", "10.8.0.3", true);
  // Matches the command that adds laptop's peer, whatever addresses follow the key.
  runner.Fails({"wg", "set", "wg0", "peer", "KEYA"});
  LogCapture log;
  EXPECT_TRUE(Sync());

  // The failed attempt is among the recorded calls too, and phone is still added after it.
  EXPECT_EQ((Commands{{"wg", "set", "wg0", "peer", "KEYA", "allowed-ips", "10.8.0.2/32"},
                      {"wg", "set", "wg0", "peer", "KEYB", "allowed-ips", "10.8.0.3/32"}}),
            WgSet());
  const Lines lines = log.Lines();
  EXPECT_TRUE(InOrder({"    📤 Загрузка peers из БД...",
                       "    ⚠️  Ошибка добавления laptop: exit status 1",
                       "    ✅ Загружено 1 peers"},
                      lines));
  // Forwards for a peer that is not on the interface would lead nowhere, so neither the log line
  // nor a DNAT rule may appear for laptop.
  for (const auto& line : lines) EXPECT_FALSE(line.contains("пробросов портов")) << line;
  for (const auto& c : Tool("iptables")) {
    EXPECT_EQ(c.end(), std::find(c.begin(), c.end(), "DNAT")) << platform::FormatArgs(c);
  }
}

TEST_F(SyncTest, FailedStartIsRecordedAsDisabledAndLoadsNoPeers) {
  Running("wg0\n");
  AddServer("s1", "Office", "wg0", true);
  AddServer("s2", "Home", "wg1", true);
  AddClient("s1", "laptop", "KEYA", "10.8.0.2", true);
  // The restart stops wg0 and then cannot bring it up again; the output "boom" has to reach the
  // log next to the exit status.
  runner.Fails({"wg-quick", "up", "wg0"}, 1, "boom");
  LogCapture log;
  EXPECT_TRUE(Sync());

  // The record follows the real state: a server that did not start is marked as disabled, and the
  // next server is handled as usual.
  EXPECT_FALSE(db.Servers[0].Enabled);
  EXPECT_TRUE(db.Servers[1].Enabled);
  // The change must be on disk as well, or a restart of the program would bring back the old
  // value.
  auto saved = database::LoadDatabase(host.paths);
  ASSERT_TRUE(saved.value.has_value());
  EXPECT_FALSE(saved.value->Servers[0].Enabled);
  EXPECT_EQ(db, *saved.value);

  EXPECT_EQ(Commands{}, WgSet());
  // There is no peer query for wg0: after the failed start the pass moves on to wg1.
  EXPECT_EQ((Commands{{"wg", "show", "interfaces"}, {"wg", "show", "wg1", "allowed-ips"}}),
            Tool("wg"));
  const Lines lines = log.Lines();
  EXPECT_TRUE(
      InOrder({"  🔧 Синхронизация сервера Office (wg0)...", "    🚀 Запуск интерфейса wg0...",
               "    ❌ Ошибка запуска: wg-quick up failed: exit status 1, output: boom",
               "  🔧 Синхронизация сервера Home (wg1)...", "    🚀 Запуск интерфейса wg1...",
               "    ✅ Загружено 0 peers", "✅ Синхронизация завершена"},
              lines));
  // The one clearing of peers belongs to wg1.
  EXPECT_EQ(1u, Count(lines, "    🧹 Очистка всех peers..."));
}

// A disabled server is stopped if it runs and is otherwise left alone. A failed stop is logged and
// changes nothing else, and in no case is the configuration file rewritten or a peer loaded.
TEST_F(SyncTest, DisabledServersAreStoppedOnlyWhenRunning) {
  static const struct {
    const char* name;
    bool running;
    bool stop_fails;
    Lines after_heading;
    Commands wg_quick;
  } cases[] = {
      {"running",
       true,
       false,
       {"    🛑 Остановка интерфейса wg1...", "    ✅ Интерфейс остановлен"},
       {{"wg-quick", "down", "wg1"}}},
      {"stop fails",
       true,
       true,
       {"    🛑 Остановка интерфейса wg1...",
        "    ⚠️  Ошибка остановки: exit status 1"},
       {{"wg-quick", "down", "wg1"}}},
      {"not running", false, false, {}, {}},
  };
  for (const auto& c : cases) {
    runner.calls.clear();
    db = Database{};
    AddServer("s2", "Home", "wg1", false);
    AddClient("s2", "guest", "KEYD", "10.8.0.2", true);
    WriteConfig("wg1", "untouched");
    Running(c.running ? "wg1\n" : "");
    // Nothing in the loop takes this failure back, so the case with a working stop has to come
    // earlier in the table.
    if (c.stop_fails) runner.Fails({"wg-quick", "down", "wg1"});
    LogCapture log;
    EXPECT_TRUE(Sync()) << c.name;

    Lines want = {"🔄 Синхронизация WireGuard с базой данных...",
                  "📋 База данных - единственный источник истины",
                  "  🔧 Синхронизация сервера Home (wg1)..."};
    want.insert(want.end(), c.after_heading.begin(), c.after_heading.end());
    want.push_back("✅ Синхронизация завершена");
    // The whole log is compared here, so any extra step that logs something would show up.
    EXPECT_EQ(want, log.Lines()) << c.name;
    EXPECT_EQ(c.wg_quick, Tool("wg-quick")) << c.name;
    EXPECT_EQ(Commands{}, WgSet()) << c.name;
    EXPECT_EQ("untouched", platform::ReadFile(host.paths.InterfaceConfig("wg1")).value_or(""))
        << c.name;
    EXPECT_FALSE(db.Servers[0].Enabled) << c.name;
  }
}

// A stop that fails may just mean that the interface is already gone, so the start is still tried,
// and the server stays enabled when it works.
TEST_F(SyncTest, FailedStopBeforeRestartStillStarts) {
  Running("wg0\n");
  AddServer("s1", "Office", "wg0", true);
  runner.Fails({"wg-quick", "down", "wg0"});
  LogCapture log;
  EXPECT_TRUE(Sync());

  EXPECT_EQ((Commands{{"wg-quick", "down", "wg0"}, {"wg-quick", "up", "wg0"}}), Tool("wg-quick"));
  EXPECT_TRUE(InOrder({"    🔄 Интерфейс уже запущен, перезапускаю для применения правил...",
                       "    ⚠️  Ошибка остановки: exit status 1",
                       "    🚀 Запуск интерфейса wg0...", "    ✅ Загружено 0 peers"},
                      log.Lines()));
  EXPECT_TRUE(db.Servers[0].Enabled);
}

// Ports outside 1-65535 cannot be listened on: 70000 lies above the range and 0 below it. Such a
// server is not started, and one that still runs is taken down. Unlike after a failed start, the
// record keeps its port and its enabled flag.
TEST_F(SyncTest, ServerWithOutOfRangePortIsSkippedAndKeptAsStored) {
  static const struct {
    const char* name;
    int64_t port;
    bool running;
    Lines after_heading;
    Commands wg_quick;
  } cases[] = {
      {"not running",
       70000,
       false,
       {"    ⚠️  Порт 70000 вне диапазона 1-65535: сервер пропущен"},
       {}},
      {"running",
       0,
       true,
       {"    ⚠️  Порт 0 вне диапазона 1-65535: сервер пропущен",
        "    🛑 Остановка интерфейса wg0...", "    ✅ Интерфейс остановлен"},
       {{"wg-quick", "down", "wg0"}}},
  };
  for (const auto& c : cases) {
    runner.calls.clear();
    db = Database{};
    AddServer("s1", "Office", "wg0", true).ListenPort = c.port;
    AddClient("s1", "phone", "KEYA", "10.8.0.2", true).PortForwards = {PortForward{80, "tcp", ""}};
    WriteConfig("wg0", "untouched");
    Running(c.running ? "wg0\n" : "");
    // A copy made before the pass, compared below with both the memory and the file, to show that
    // skipping a server does not alter its record.
    const Database before = db;
    LogCapture log;
    EXPECT_TRUE(Sync()) << c.name;

    Lines want = {"🔄 Синхронизация WireGuard с базой данных...",
                  "📋 База данных - единственный источник истины",
                  "  🔧 Синхронизация сервера Office (wg0)..."};
    want.insert(want.end(), c.after_heading.begin(), c.after_heading.end());
    want.push_back("✅ Синхронизация завершена");
    EXPECT_EQ(want, log.Lines()) << c.name;
    EXPECT_EQ(c.wg_quick, Tool("wg-quick")) << c.name;
    EXPECT_EQ(Commands{}, WgSet()) << c.name;
    // The client's own forward has a valid port, but it is not applied because its server was
    // skipped.
    EXPECT_EQ(Commands{}, Tool("iptables")) << c.name;
    EXPECT_EQ("untouched", platform::ReadFile(host.paths.InterfaceConfig("wg0")).value_or(""))
        << c.name;
    EXPECT_EQ(before, db) << c.name;
    auto saved = database::LoadDatabase(host.paths);
    ASSERT_TRUE(saved.value.has_value()) << c.name;
    EXPECT_EQ(before, *saved.value) << c.name;
  }
}

TEST_F(SyncTest, ForwardWithOutOfRangePortIsSkippedAndTheOthersApplied) {
  AddServer("s1", "Office", "wg0", true);
  // The bad ports stand before and after the good one, so the test shows that a skipped forward
  // does not end the loop.
  AddClient("s1", "phone", "KEYA", "10.8.0.2", true).PortForwards = {
      PortForward{0, "tcp", ""}, PortForward{8080, "tcp", ""}, PortForward{70000, "udp", ""}};
  const Database before = db;
  LogCapture log;
  EXPECT_TRUE(Sync());

  Commands dnat;
  for (const auto& c : Tool("iptables")) {
    if (std::find(c.begin(), c.end(), "DNAT") != c.end()) dnat.push_back(c);
  }
  // One rule for three stored forwards: only 8080 lies in the range.
  EXPECT_EQ((Commands{{"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "eth0", "-p", "tcp",
                       "--dport", "8080", "-j", "DNAT", "--to-destination", "10.8.0.2:8080"}}),
            dnat);
  // The heading counts the stored forwards, 3, not the applied ones. The peer itself is still
  // counted as loaded.
  EXPECT_TRUE(InOrder({"    🔀 Применяю 3 пробросов портов для phone...",
                       "    ⚠️  Проброс порта 0 пропущен: порт вне диапазона 1-65535",
                       "    🔀 Применяю проброс порта 8080 (tcp)", "    ✅ Проброс порта настроен",
                       "    ⚠️  Проброс порта 70000 пропущен: порт вне диапазона 1-65535",
                       "    ✅ Загружено 1 peers"},
                      log.Lines()));
  // The skipped forwards stay in the record as they were entered.
  EXPECT_EQ(before, db);
}

// Names can hold characters that would break a log line or steer a terminal; ESC [2J, for one,
// clears the screen. In the log a control character becomes a backslash, an x and two hex digits:
// a line feed is shown as \x0a and a tab as \x09.
TEST_F(SyncTest, ControlCharactersOfNamesAreShownEscaped) {
  AddServer("s1", "Off\nice\t", "wg0", true);
  AddClient("s1", "ph\r\none\x7f", "KEYA", "10.8.0.2", true).PortForwards = {
      PortForward{8080, "tcp", ""}};
  AddClient("s1", "bad\x1b[2Jpeer", "KEYB", "10.8.0.3", true);
  runner.Fails({"wg", "set", "wg0", "peer", "KEYB"});
  LogCapture log;
  EXPECT_TRUE(Sync());

  const Lines lines = log.Lines();
  // The three names reach the log by different ways: a server heading, a line about forwards and
  // an error about a peer.
  EXPECT_TRUE(
      InOrder({"  🔧 Синхронизация сервера Off\\x0aice\\x09 (wg0)...",
               "    🔀 Применяю 1 пробросов портов для ph\\x0d\\x0aone\\x7f...",
               "    ⚠️  Ошибка добавления bad\\x1b[2Jpeer: exit status 1"},
              lines));
  // Covers the lines not named above as well: a raw line feed in one of them would make one entry
  // look like two.
  for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find('\n')) << line;
}

}  // namespace
}  // namespace tunlark::wireguard
