/*
 * Checks the import of an existing WireGuard configuration into the panel, from text, an uploaded
 * file or a copy kept when an interface was removed. Preview parses the configuration and reports
 * the plan, conflicts and losses without running anything; commit goes on to write the interface
 * file, start the interface and store the records. Commands go to a FakeRunner that records them
 * and gives set answers, and files go to a temporary directory. The tests can therefore compare
 * commands, files, the database in memory and the saved one, above all after a refusal or failure,
 * when nothing may have changed.
 */
#include "wireguard/import.h"

#include <gtest/gtest.h>

#include "database/removed.h"
#include "handler_fixture.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "records.h"
#include "server/handlers.h"
#include "wireguard/server.h"

namespace tunlark::server {
namespace {

using database::Json;
using testing::FakeHost;
using testing::FakeRunner;
using testing::Records;
using testing::TempDir;
using Commands = std::vector<std::vector<std::string>>;

// Base64 of 32 equal bytes has the form of a WireGuard key, so the parser accepts it. Each letter
// gives a different, repeatable key, which lets a test name a peer by its letter.
std::string Key(char fill) { return platform::Base64(std::string(32, fill)); }

// A server configuration as wg-quick users write it: three peers, two of
// them named by the comment above, hooks and settings the panel drops.
std::string ThreePeers() {
  return "[Interface]\n"
         "PrivateKey = " +
         Key('s') +
         "\n"
         "Address = 10.7.0.1/24\n"
         "ListenPort = 51820\n"
         "PostUp = touch /tmp/hook-ran\n"
         "\n"
         "# Alice\n"
         "[Peer]\n"
         "PublicKey = " +
         Key('a') +
         "\n"
         "AllowedIPs = 10.7.0.2/32\n"
         "\n"
         "# Bob laptop\n"
         "[Peer]\n"
         "PublicKey = " +
         Key('b') +
         "\n"
         "AllowedIPs = 10.7.0.3/32\n"
         "PersistentKeepalive = 25\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         Key('c') +
         "\n"
         "AllowedIPs = 10.7.0.4/32\n";
}

// An App on a fake host whose `wg pubkey` gives SRVPUB for the file's key.
class ImportHandlers : public testing::HandlerFixture {
 protected:
  ImportHandlers() {
    Rules(runner);
    Records(app.database).Servers.SetPresent();
    Records(app.database).Clients.SetPresent();
  }

  // Takes the runner as an argument so that a second App in a test can be given the same answers
  // as the fixture's.
  static void Rules(FakeRunner& r) {
    r.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
    r.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
    r.On({"wg", "pubkey"}, FakeRunner::Answer{"SRVPUB\n", std::nullopt});
  }

  httplib::Response Commit(const httplib::Params& fields) {
    return Call(HandleImportCommit, Post("/api/import/commit", fields));
  }
  httplib::Response Preview(const httplib::Params& fields) {
    return Call(HandleImportPreview, Post("/api/import/preview", fields));
  }

  // Puts the record straight into the database in memory. No command runs and nothing is saved, so
  // a test can still expect an empty command list and no saved file afterwards.
  void AddServer(std::string id, std::string iface, std::string address, int64_t port) {
    database::Server server =
        testing::TestServer(std::move(id), std::move(iface), std::move(address));
    server.ListenPort = port;
    Records(app.database).Servers.push_back(server);
  }

  std::vector<std::string> WireGuardFiles() { return testing::Names(host.paths.wireguard_dir); }
};

// What the import runs is what creating the same server and clients
// through the create routes runs, without the key generation.
TEST_F(ImportHandlers, CommitRunsTheCreatePathsCommandsWithTheFilesKeys) {
  // The import runs first, on the fixture's App; the same setup is then made through the create
  // routes on another App, and the two are compared.
  auto reply = Parse(Commit({{"config", ThreePeers()}}));
  ASSERT_TRUE(reply.is_object()) << reply;

  // The reference App has its own directory and runner, so its files and recorded commands do not
  // mix with those of the import.
  TempDir ref_dir;
  FakeRunner ref_runner;
  Rules(ref_runner);
  int pubkeys = 0;
  // This rule takes the place of the fixed answer for the same command. The first call is for the
  // server and gives SRVPUB; calls 1, 2 and 3 give the keys of 'a', 'b' and 'c', so the created
  // clients end up with the public keys from the file.
  ref_runner.On({"wg", "pubkey"}, [&](const FakeRunner::Call&) {
    static const char fills[] = {'s', 'a', 'b', 'c'};
    const int n = pubkeys++;
    return FakeRunner::Answer{n == 0 ? "SRVPUB\n" : Key(fills[n]) + "\n", std::nullopt};
  });
  platform::Host ref_host = FakeHost(ref_runner, ref_dir.path());
  App ref(ref_host);
  Records(ref.database).Servers.SetPresent();
  Records(ref.database).Clients.SetPresent();
  httplib::Response res;
  HandleCreateServer(
      ref,
      Post("/api/server/create",
           {{"name", "wg0"}, {"address", "10.7.0.1/24"}, {"port", "51820"}, {"dns", ""}}),
      res);
  ASSERT_EQ(200, res.status) << res.body;
  const std::string sid = Records(ref.database).Servers[0].ID;
  // The names and their order have to match what the import makes of the file; "Клиент 3" is the
  // default for the third, unnamed peer.
  for (const char* name : {"Alice", "Bob laptop", "Клиент 3"}) {
    httplib::Response created;
    HandleCreateClient(ref, Post("/api/client/create", {{"server_id", sid}, {"name", name}}),
                       created);
    ASSERT_EQ(200, created.status) << created.body;
  }

  // Creating generates a key pair for the server and each client, while the import takes its keys
  // from the file. These commands are therefore removed before the lists are compared.
  auto without_keygen = [](Commands commands) {
    std::erase_if(commands, [](const auto& c) {
      return c == std::vector<std::string>{"wg", "genkey"} ||
             c == std::vector<std::string>{"wg", "pubkey"};
    });
    return commands;
  };
  ASSERT_FALSE(runner.calls.empty());
  EXPECT_EQ((std::vector<std::string>{"wg", "pubkey"}), runner.calls[0].argv);
  // The private key is passed as the command's input and not as an argument, where a process list
  // would show it.
  EXPECT_EQ(Key('s'), runner.calls[0].input);
  // The import runs a single key command, the one that derives the server's public key from its
  // private key. The clients' public keys are already in the file.
  EXPECT_EQ(1u, runner.Commands().size() - without_keygen(runner.Commands()).size());
  // The lists are compared with their order, so a step moved in only one of the two paths fails
  // here.
  EXPECT_EQ(without_keygen(ref_runner.Commands()), without_keygen(runner.Commands()));

  // The same records, with the file's keys and port.
  const auto& db = Records(app.database);
  const auto& want = Records(ref.database);
  ASSERT_EQ(1u, db.Servers.size());
  const auto& server = db.Servers[0];
  EXPECT_EQ(Key('s'), server.PrivateKey);
  EXPECT_EQ("SRVPUB", server.PublicKey);
  EXPECT_EQ(51820, server.ListenPort);
  EXPECT_EQ("wg0", server.Interface);
  // The hooks must equal those the panel made for the reference server, which shows that the
  // file's own PostUp was not taken over.
  EXPECT_EQ(want.Servers[0].PostUp, server.PostUp);
  EXPECT_EQ(want.Servers[0].PostDown, server.PostDown);
  // The counter has to stand past the imported addresses, or the next client created would be
  // given one that is already in use.
  EXPECT_EQ(want.Servers[0].NextClientIP, server.NextClientIP);
  ASSERT_EQ(3u, db.Clients.size());
  for (size_t i = 0; i < 3; ++i) {
    const auto& got = db.Clients[i];
    EXPECT_EQ(want.Clients[i].Name, got.Name);
    EXPECT_EQ(want.Clients[i].Address, got.Address);
    EXPECT_EQ(want.Clients[i].PublicKey, got.PublicKey);
    EXPECT_EQ("", got.PrivateKey) << "the file does not hold the devices' keys";
    EXPECT_TRUE(got.Enabled);
    EXPECT_EQ(server.ID, got.ServerID);
    EXPECT_TRUE(got.PortForwards.null());
  }
  EXPECT_NE(db.Clients[0].ID, db.Clients[1].ID);
  EXPECT_EQ(wireguard::InterfaceConfigText(server, db).value(),
            platform::ReadFile(host.paths.InterfaceConfig("wg0")).value_or(""));
  // The file holds the server's private key, so only its owner may read it.
  EXPECT_EQ(0600, testing::ModeOf(host.paths.InterfaceConfig("wg0")));
  // What was saved must equal what is in memory, or a restart would bring back a different state.
  EXPECT_EQ(db, *Saved());
  EXPECT_EQ(3u, reply["clients"].size());
  EXPECT_EQ("wg0", reply["server"]["interface"]);
  // The file's hook never ran.
  for (const auto& call : runner.calls) {
    for (const auto& word : call.argv) EXPECT_EQ(std::string::npos, word.find("hook-ran"));
  }
}

// An import is one instant: the server and its clients carry it as their
// creation time, and the clients' IDs count on from the server's.
TEST_F(ImportHandlers, TheServerAndItsClientsAreMadeAtOneInstant) {
  host.clock = &clock;
  clock.Tick(std::chrono::microseconds(1));
  ASSERT_TRUE(Parse(Commit({{"config", ThreePeers()}})).is_object());
  const auto& db = Records(app.database);
  ASSERT_EQ(1u, db.Servers.size());
  ASSERT_EQ(3u, db.Clients.size());
  const platform::Time made = db.Servers[0].CreatedAt;
  EXPECT_EQ(std::to_string(made.UnixNanos()), db.Servers[0].ID);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(made, db.Clients[i].CreatedAt) << i;
    // The IDs are nanoseconds since 1970 as text: a server made at N gets N, and its clients get
    // N+1, N+2 and N+3. One reading of the clock is enough for four different IDs.
    EXPECT_EQ(std::to_string(made.UnixNanos() + 1 + static_cast<int64_t>(i)), db.Clients[i].ID)
        << i;
  }
}

TEST_F(ImportHandlers, PreviewShowsTheServerClientsAndLossesAndRunsNothing) {
  // The name field changes only the server's display name; the interface is still picked by the
  // panel.
  auto plan = Parse(Preview({{"config", ThreePeers()}, {"name", "Office"}}));
  EXPECT_EQ("wg0", plan["interface"]);
  EXPECT_EQ("Office", plan["name"]);
  EXPECT_EQ("10.7.0.1/24", plan["address"]);
  EXPECT_EQ(51820, plan["listen_port"]);
  ASSERT_EQ(3u, plan["clients"].size());
  // The line is that of the "[Peer]" heading, counted from 1, and not that of the comment above it
  // which gives the name.
  EXPECT_EQ((Json{{"name", "Alice"},
                  {"address", "10.7.0.2"},
                  {"public_key", Key('a')},
                  {"has_private_key", false},
                  {"line", 8}}),
            plan["clients"][0]);
  EXPECT_EQ("Клиент 3", plan["clients"][2]["name"]);
  EXPECT_EQ(Json::array(), plan["conflicts"]);
  // The losses come in a fixed order: interface settings, then settings of single clients, then
  // the count of clients without a private key.
  EXPECT_EQ(
      (Json{"PostUp = touch /tmp/hook-ran: команда не переносится и не выполняется, "
            "панель ставит свои правила NAT",
            "Bob laptop: PersistentKeepalive = 25 не переносится",
            "Клиентов без закрытого ключа: 3. Их устройства работают со своими "
            "конфигурациями, но панель не выдаст им конфигурацию и QR, пока ключ не заменён"}),
      plan["losses"]);
  // Not even "wg pubkey" may run, since a preview can be repeated or abandoned at will.
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(Saved().has_value());
}

TEST_F(ImportHandlers, ConflictsAreNamedAndRefuseTheCommit) {
  AddServer("s1", "wg0", "10.8.0.1/24", 51820);
  const std::string head = "[Interface]\nPrivateKey = " + Key('s') + "\n";
  const std::string peer_a = "[Peer]\nPublicKey = " + Key('a') + "\n";
  static const struct {
    std::string body;
    std::vector<std::string> conflicts;
  } cases[] = {
      {head + "Address = 10.9.0.1/16\nListenPort = 51830\n", {"подсеть должна быть /24"}},
      {head + "Address = 10.8.0.9/24\nListenPort = 51830\n", {"подсеть уже используется"}},
      {head + "Address = 10.9.0.1\nListenPort = 51820\n", {"порт 51820 уже используется"}},
      {head + "Address = 127.0.0.1/24\nListenPort = 51830\n", {"недопустимая подсеть"}},
      {head + "Address = fd00::1/64\nListenPort = 51830\n", {"Address: нет IPv4-адреса сервера"}},
      {head + "Address = 10.9.0.1/24\nListenPort = 51830\n" + peer_a + "AllowedIPs = 10.5.0.2/32\n",
       {"Клиент 1 (строка 5): в AllowedIPs нет адреса /32 из подсети 10.9.0.0/24"}},
      {head + "Address = 10.9.0.1/24\nListenPort = 51830\n" + peer_a + "AllowedIPs = 10.9.0.1/32\n",
       {"Клиент 1 (строка 5): адрес 10.9.0.1 не может быть адресом клиента (2–254, кроме "
        "адреса сервера)"}},
      {head + "Address = 10.9.0.1/24\nListenPort = 51830\n" + peer_a + "AllowedIPs = 10.9.0.0/24\n",
       {"Клиент 1 (строка 5): в AllowedIPs нет адреса /32 из подсети 10.9.0.0/24"}},
      {head + "Address = 10.9.0.1/24\nListenPort = 51830\n# A\n" + peer_a +
           "AllowedIPs = 10.9.0.2\n# B\n" + peer_a + "AllowedIPs = 10.9.0.2/32\n",
       {"B (строка 10): тот же PublicKey, что у клиента A",
        "B (строка 10): адрес 10.9.0.2 уже у клиента A"}},
  };
  const auto before = Records(app.database);
  for (const auto& c : cases) {
    auto plan = Parse(Preview({{"config", c.body}}));
    std::vector<std::string> conflicts = plan["conflicts"];
    EXPECT_EQ(c.conflicts, conflicts) << c.body;
    std::string joined;
    // Preview lists the conflicts one by one, while the commit answers with the same texts in one
    // line, joined by "; ".
    for (const auto& text : c.conflicts) joined += (joined.empty() ? "" : "; ") + text;
    ExpectError(Commit({{"config", c.body}}), 400, joined, c.body);
  }
  // The server added at the start is in memory only, so the database is compared with a copy taken
  // before the requests, and no saved file may appear.
  EXPECT_EQ(before, Records(app.database));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(Saved().has_value());
  EXPECT_TRUE(WireGuardFiles().empty());
}

TEST_F(ImportHandlers, RefusedRequestsChangeNothing) {
  // Both routes have to refuse each request with the same status and text. A copy name with a path
  // in it gets the same 404 as a well-formed name that does not exist, so the reply does not tell
  // the two apart. The name of 65 bytes is one over the limit.
  static const struct {
    httplib::Params fields;
    int status;
    std::string body;
  } cases[] = {
      {{}, 400, "Missing required fields"},
      {{{"config", "just text\n"}}, 400, "line 1: expected \"Key = value\": just text"},
      {{{"config", "[Interface]\nPrivateKey = nope\n"}},
       400,
       "line 2: PrivateKey is not a WireGuard key (base64 of 32 bytes)"},
      {{{"config", "[Interface]\n[Wat]\n"}}, 400, "line 2: unknown section [Wat]"},
      {{{"copy", "../db.json"}}, 404, "Copy not found"},
      {{{"copy", "wg9-20261221-101010.conf"}}, 404, "Copy not found"},
      {{{"config", ThreePeers()}, {"name", std::string(65, 'n')}},
       400,
       "Name must be at most 64 bytes"},
  };
  for (const auto& c : cases) {
    ExpectError(Commit(c.fields), c.status, c.body, c.body);
    ExpectError(Preview(c.fields), c.status, c.body, c.body);
  }
  // The method is checked before the fields, so a configuration in the query of a GET is not
  // looked at.
  EXPECT_EQ(405, Call(HandleImportCommit, Get("/api/import/commit?config=x")).status);
  EXPECT_EQ(405, Call(HandleImportPreview, Get("/api/import/preview?config=x")).status);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(Saved().has_value());
  EXPECT_TRUE(WireGuardFiles().empty());
  EXPECT_TRUE(Records(app.database).Servers.empty());
}

TEST_F(ImportHandlers, FailedStartRemovesTheNewFileAndStoresNothing) {
  // "wg-quick up" reads the interface file, so the file is already written when the command fails.
  // The import has to take it away again, and it may store the records only after a successful
  // start.
  runner.Fails({"wg-quick", "up"}, 1, "RTNETLINK answers: Address in use\n");
  auto res = Commit({{"config", ThreePeers()}});
  EXPECT_EQ(500, res.status);
  // The reply names the step, the exit status and the command's own output, so the cause can be
  // seen on the page.
  EXPECT_TRUE(res.body.starts_with(
      "Failed to import server: failed to start interface: exit status 1, output: RTNETLINK"))
      << res.body;
  EXPECT_TRUE(WireGuardFiles().empty());
  EXPECT_TRUE(Records(app.database).Servers.empty());
  EXPECT_TRUE(Records(app.database).Clients.empty());
  EXPECT_FALSE(Saved().has_value());
  // Deriving the public key comes before the start, so that one command has run; adding peers
  // comes after it and must not be reached.
  EXPECT_TRUE(runner.Commands("wg").size() == 1u) << "only wg pubkey, no peer was added";
}

TEST_F(ImportHandlers, AnInterfaceNameOfAFileOrServerIsNeverReused) {
  // The record takes wg0 without having a file, and wg1 has a file without a record. Both names
  // count as taken, which leaves wg2. The subnet and port differ from those in the imported file,
  // so no conflict gets in the way.
  AddServer("s1", "wg0", "10.8.0.1/24", 51000);
  ASSERT_TRUE(platform::WriteFile(host.paths.InterfaceConfig("wg1"), "someone's", 0600));
  auto res = Commit({{"config", ThreePeers()}});
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ("wg2", Records(app.database).Servers[1].Interface);
  EXPECT_EQ("someone's", platform::ReadFile(host.paths.InterfaceConfig("wg1")).value_or(""));
}

TEST_F(ImportHandlers, KeptCopiesAreListedAndImportedByName) {
  // The copy is made from the interface's current file, so that file has to exist first.
  ASSERT_TRUE(platform::WriteFile(host.paths.InterfaceConfig("wg3"), ThreePeers(), 0600));
  platform::Time at = *platform::ParseRFC3339("2026-12-21T19:55:12Z");
  auto kept = database::KeepRemovedCopy(host.paths, "wg3", at);
  ASSERT_TRUE(kept) << kept.error().message;
  // With the live file still there the name wg3 would count as taken, and the import would have to
  // choose another.
  ASSERT_TRUE(platform::RemoveFile(host.paths.InterfaceConfig("wg3")));

  EXPECT_EQ((Json::array({{{"name", "wg3-20261221-195512.conf"}, {"interface", "wg3"}}})),
            Parse(Call(HandleImportCopies, Get("/api/import/copies"))));
  auto res = Commit({{"copy", "wg3-20261221-195512.conf"}});
  ASSERT_EQ(200, res.status) << res.body;
  // The interface comes from the copy's name without its time, and the server is named after the
  // interface when no name is sent.
  EXPECT_EQ("wg3", Records(app.database).Servers[0].Interface);
  EXPECT_EQ("wg3", Records(app.database).Servers[0].Name);
  EXPECT_TRUE(platform::Exists(*kept)) << "the copy stays";
}

TEST_F(ImportHandlers, ImportedClientsGetNoConfigurationUntilRekeyedAndNewClientsComeAfterThem) {
  ASSERT_EQ(200, Commit({{"config", ThreePeers()}}).status);
  const std::string id = Records(app.database).Clients[0].ID;
  // Download, QR code and share link all need the client's private key, which the imported file
  // does not contain. They answer 409 with the same text until the key is replaced.
  for (auto handler : {HandleDownloadConfig, HandleQRCode}) {
    ExpectError(Call(handler, Get("/api/client/download?id=" + id)), 409, kNoPrivateKey);
  }
  ExpectError(Call(HandleCreateShareLink, Post("/api/client/share", {{"id", id}})), 409,
              kNoPrivateKey);

  // A new key pair lets the panel hand the device a configuration.
  runner.On({"wg", "genkey"}, FakeRunner::Answer{"NEWPRIV\n", std::nullopt});
  runner.On({"wg", "pubkey"}, FakeRunner::Answer{"NEWPUB\n", std::nullopt});
  // Forgets the commands of the import, so that the comparison below sees only those of the key
  // replacement.
  runner.calls.clear();
  auto rekeyed = Parse(Call(HandleReplaceClientKey, Post("/api/client/rekey", {{"id", id}})));
  EXPECT_EQ("NEWPUB", rekeyed["public_key"]);
  EXPECT_EQ("NEWPRIV", rekeyed["private_key"]);
  // The old peer is removed before the new one is added with the same address: WireGuard knows a
  // peer by its public key, so a new key means a new peer. The device keeps its address 10.7.0.2.
  EXPECT_EQ((Commands{{"wg", "genkey"},
                      {"wg", "pubkey"},
                      {"wg", "set", "wg0", "peer", Key('a'), "remove"},
                      {"wg", "set", "wg0", "peer", "NEWPUB", "allowed-ips", "10.7.0.2/32"}}),
            runner.Commands());
  // The running interface and its file are changed separately; without the file the old key would
  // return at the next start.
  EXPECT_NE(std::string::npos, platform::ReadFile(host.paths.InterfaceConfig("wg0"))
                                   .value_or("")
                                   .find("PublicKey = NEWPUB\nAllowedIPs = 10.7.0.2/32\n"));
  EXPECT_EQ(Records(app.database), *Saved());
  EXPECT_EQ(200, Call(HandleDownloadConfig, Get("/api/client/download?id=" + id)).status);
  ExpectError(Call(HandleReplaceClientKey, Post("/api/client/rekey", {{"id", "nope"}})), 404,
              "Client not found");
  // Generating the key is the first step, so a failure there must leave the client with its
  // current, working key.
  runner.Fails({"wg", "genkey"});
  const auto before = Records(app.database);
  auto failed = Call(HandleReplaceClientKey, Post("/api/client/rekey", {{"id", id}}));
  ExpectError(failed, 500, "Failed to replace key: exit status 1");
  EXPECT_EQ(before, Records(app.database));

  // Replaces the failing rule, as creating a client needs a key pair too.
  runner.On({"wg", "genkey"}, FakeRunner::Answer{"NEWPRIV\n", std::nullopt});
  const std::string sid = Records(app.database).Servers[0].ID;
  auto created = Parse(
      Call(HandleCreateClient, Post("/api/client/create", {{"server_id", sid}, {"name", "new"}})));
  // The imported clients hold .2 to .4, so the first client created afterwards gets .5.
  EXPECT_EQ("10.7.0.5", created["address"]);
  auto download = Call(HandleDownloadConfig,
                       Get("/api/client/download?id=" + created["id"].get<std::string>()));
  EXPECT_EQ(200, download.status);
}

// The page uploads the file: its content is read, and its name gives the
// interface.
TEST_F(ImportHandlers, UploadedFileIsReadWithItsName) {
  // Post builds a URL-encoded request. Its body and type are removed and the fields are placed
  // where httplib puts the parsed parts of a multipart form.
  auto req = Post("/api/import/commit", {{"name", "Home"}});
  req.body.clear();
  // In httplib set_header adds to the headers of a request and does not replace, so the old type
  // has to go first.
  req.headers.erase("Content-Type");
  req.set_header("Content-Type", "multipart/form-data; boundary=x");
  req.files.emplace("name", httplib::MultipartFormData{"name", "Home", "", ""});
  // A part with a file name is an upload: its content is the configuration, and "wg4.conf" asks
  // for the interface wg4. The separate name field still decides what the server is called.
  req.files.emplace("config",
                    httplib::MultipartFormData{"config", ThreePeers(), "wg4.conf", "text/plain"});
  auto res = Call(HandleImportCommit, req);
  ASSERT_EQ(200, res.status) << res.body;
  EXPECT_EQ("wg4", Records(app.database).Servers[0].Interface);
  EXPECT_EQ("Home", Records(app.database).Servers[0].Name);
  EXPECT_EQ(3u, Records(app.database).Clients.size());
}

TEST(RemovedCopies, NamesAndTheirInterfaces) {
  // The date and time are cut off, together with a counter after them, and hyphens inside the
  // interface name are kept. "wg0-2.conf" has no date, so its "-2" belongs to the name. An empty
  // name, a leading dot, a slash or another extension makes the name invalid.
  static const struct {
    const char* name;
    bool valid;
    const char* interface;
  } cases[] = {
      {"wg0-20261221-195512.conf", true, "wg0"},
      {"wg0-20261221-195512-2.conf", true, "wg0"},
      {"old-20261221-195512.conf", true, "old"},
      {"my-vpn-20261221-195512.conf", true, "my-vpn"},
      {"wg0.conf", true, "wg0"},
      {"wg0-2.conf", true, "wg0-2"},
      {".conf", false, ""},
      {".hidden.conf", false, ".hidden"},
      {"a/b.conf", false, "a/b"},
      {"wg0-20261221-195512.txt", false, "wg0-20261221-195512.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, database::IsRemovedCopyName(c.name)) << c.name;
    // The interface is compared for valid names only; the last column of the other rows is not
    // checked.
    if (c.valid) {
      EXPECT_EQ(c.interface, database::RemovedCopyInterface(c.name)) << c.name;
    }
  }
}

TEST(RemovedCopies, KeptPrivatelyNeverOverwrittenListedNewestFirst) {
  TempDir dir;
  FakeRunner runner;
  platform::Host host = FakeHost(runner, dir.path());
  // The source is readable by everyone on purpose: the copy must get mode 0600 whatever the
  // original had, because it holds keys.
  ASSERT_TRUE(platform::WriteFile(host.paths.InterfaceConfig("wg0"), "first", 0644));
  // The copy's name uses the clock time as written with its offset: 19:55:12+03:00 becomes 195512
  // and not 165512, the time in UTC.
  const platform::Time at = *platform::ParseRFC3339("2026-12-21T19:55:12+03:00");
  auto one = database::KeepRemovedCopy(host.paths, "wg0", at);
  // New content and the same instant make the second copy want the first one's name. It has to
  // take the suffix "-2" and leave the first as it is.
  ASSERT_TRUE(platform::WriteFile(host.paths.InterfaceConfig("wg0"), "second", 0644));
  auto two = database::KeepRemovedCopy(host.paths, "wg0", at);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(host.paths.RemovedDir() / "wg0-20261221-195512.conf", *one);
  EXPECT_EQ(host.paths.RemovedDir() / "wg0-20261221-195512-2.conf", *two);
  EXPECT_EQ("first", platform::ReadFile(*one).value_or(""));
  EXPECT_EQ("second", platform::ReadFile(*two).value_or(""));
  EXPECT_EQ(0600, testing::ModeOf(*one));
  EXPECT_EQ(0700, testing::ModeOf(host.paths.RemovedDir()));
  // Two files written in quick succession can carry the same modification time. Setting the first
  // five seconds back gives "newest first" a definite answer.
  std::filesystem::last_write_time(
      *one, std::filesystem::last_write_time(*two) - std::chrono::seconds(5));
  EXPECT_EQ((std::vector<std::string>{"wg0-20261221-195512-2.conf", "wg0-20261221-195512.conf"}),
            database::ListRemovedCopies(host.paths));

  // An interface without a file is an error of kind kNotFound and not an empty copy, so a caller
  // can tell that there was nothing to keep.
  auto missing = database::KeepRemovedCopy(host.paths, "nothing", at);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorCode::kNotFound, missing.error().code);
}

}  // namespace
}  // namespace tunlark::server
