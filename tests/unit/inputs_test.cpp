// What the API refuses so that no input can hurt the host: ports outside
// 1 to 65535, forwards of the host's own ports, oversized text fields,
// subnets the host cannot route, and control characters in log lines.
#include <gtest/gtest.h>

#include <string>

#include "database/json.h"
#include "handler_fixture.h"
#include "platform/log.h"
#include "platform/sockets.h"

namespace tunlark::server {
namespace {

using database::Json;
using database::PortForward;
using testing::FakeRunner;
using testing::HandlerTest;

// The fixture's server s1 (wg0, 10.8.0.1/24, port 51820) with one enabled
// client c1; keys come from `wg`.
class Inputs : public HandlerTest {
 protected:
  // Each key command has one fixed answer, so a client made in any test gets the same PRIV and
  // PUB; the tests tell clients apart by name or id, not by key. The trailing newline matches what
  // the real commands print.
  Inputs() {
    runner.On({"wg", "genkey"}, FakeRunner::Answer{"PRIV\n", std::nullopt});
    runner.On({"wg", "pubkey"}, FakeRunner::Answer{"PUB\n", std::nullopt});
    runner.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
    // The panel's own port. The refusal of 8080/tcp in ForwardsOfTheHostsOwnPortsAreRefused
    // depends on this value.
    app.config.Port = "8080";
    AddClient("c1", "phone");
  }

  // Returns a reference, so a test can plant records that the routes themselves would refuse. A
  // snapshot for later comparison has to be a copy, as in `const database::Database before =
  // Db();`; a reference would change along with the records and prove nothing.
  database::Database& Db() { return testing::Records(app.database); }

  // The port is passed as text, so that a test can send spellings no integer could carry, such as
  // "+51830". Every forward goes to client c1.
  httplib::Response AddForward(const std::string& port, const std::string& protocol,
                               const std::string& description = "") {
    return Call(HandleAddPortForward,
                Post("/api/client/portforward/add", {{"client_id", "c1"},
                                                     {"port", port},
                                                     {"protocol", protocol},
                                                     {"description", description}}));
  }

  // A refused request leaves the database, the host and db.json alone.
  void ExpectRefused(const httplib::Response& res, int status, const std::string& message,
                     const database::Database& before, const std::string& label) {
    // The checks after this one look at the state since the test began, not at this request alone.
    // A caller that had an accepted request earlier must first clear runner.calls, delete db.json
    // and take a new snapshot, or a correct refusal will fail here.
    ExpectError(res, status, message, label);
    EXPECT_EQ(before, Db()) << label;
    EXPECT_TRUE(runner.calls.empty()) << label;
    EXPECT_FALSE(Saved().has_value()) << label;
  }
};

TEST_F(Inputs, PortsOutsideOneTo65535AreInvalid) {
  // Besides the edges 0 and 65536, these values catch a port that is narrowed to 16 bits before
  // its range is checked: 70000 would become 4464, -65535 would become 1, and 9223372036854775807
  // would become 65535, all of which look valid.
  static const char* const kPorts[] = {"0",
                                       "-1",
                                       "65536",
                                       "70000",
                                       "-65535",
                                       "+0",
                                       "99999",
                                       "9223372036854775807",
                                       "-9223372036854775808"};
  // One snapshot serves the whole loop because every request in it is refused.
  const database::Database before = Db();
  for (const char* port : kPorts) {
    // Name and address are valid, so the port is the one thing left to refuse.
    ExpectRefused(Call(HandleCreateServer,
                       Post("/api/server/create",
                            {{"name", "home"}, {"address", "10.20.0.1"}, {"port", port}})),
                  400, "Invalid port", before, std::string("create ") + port);
    ExpectRefused(
        Call(HandleUpdateServer, Post("/api/server/update", {{"id", "s1"}, {"port", port}})), 400,
        "Invalid port", before, std::string("update ") + port);
    ExpectRefused(AddForward(port, "tcp"), 400, "Invalid port", before,
                  std::string("forward ") + port);
  }
}

// Every port field reads its text the one way the create routes do: digits
// only, without a sign, a blank or a leading zero.
TEST_F(Inputs, EveryPortFieldIsReadTheSameWay) {
  // With 8080/tcp stored, a lenient reading of "+8080" or "08080" in the lookup loop below would
  // find this forward and succeed. The refusal there is thus about the spelling and not about a
  // missing record.
  Db().Clients[0].PortForwards = {PortForward{8080, "tcp", ""}};
  const database::Database before = Db();
  // Many of these would pass through a lenient number parser as 51830; "0x10" and "5e4" would pass
  // as 16 and 50000. The last entry is 51830 in Arabic-Indic digits, which are multi-byte
  // characters in UTF-8 and do not count as digits here.
  for (const char* port : {"+51830", " 51830", "51830 ", "051831", "0x10", "5e4", "51830\n",
                           "\t51830", "5 1830", "٥١٨٣٠"}) {
    const std::string label = std::string("port \"") + port + "\"";
    ExpectRefused(Call(HandleCreateServer,
                       Post("/api/server/create",
                            {{"name", "home"}, {"address", "10.20.0.1"}, {"port", port}})),
                  400, "Invalid port", before, "create " + label);
    ExpectRefused(
        Call(HandleUpdateServer, Post("/api/server/update", {{"id", "s1"}, {"port", port}})), 400,
        "Invalid port", before, "update " + label);
    ExpectRefused(AddForward(port, "tcp"), 400, "Invalid port", before, "forward " + label);
  }
  // Finding a forward takes any whole number, but written the same way.
  for (const char* port : {"+8080", " 8080", "08080", "8080 "}) {
    // Both handlers find a forward by port and protocol, so both must reject the text before
    // searching. The path is a placeholder: the handler is called directly and no routing takes
    // place.
    for (HandlerFn handler : {HandleRemovePortForward, HandleUpdatePortForward}) {
      ExpectRefused(Call(handler, Post("/api/client/portforward/x",
                                       {{"client_id", "c1"}, {"port", port}, {"protocol", "tcp"}})),
                    400, "Invalid port", before, std::string("forward lookup ") + port);
    }
  }
  // An empty port keeps the server's own.
  EXPECT_EQ(51820,
            Parse(Call(HandleUpdateServer,
                       Post("/api/server/update", {{"id", "s1"}, {"port", ""}})))["listen_port"]);
  // The plain spelling of the port refused above is accepted, which shows that the loop's values
  // failed for their form. The accepted updates come last because they would invalidate the
  // snapshot.
  EXPECT_EQ(
      51830,
      Parse(Call(HandleUpdateServer,
                 Post("/api/server/update", {{"id", "s1"}, {"port", "51830"}})))["listen_port"]);
}

// The first and last address of a /24 belong to the network, not to a host.
TEST_F(Inputs, AServerAddressIsNeitherItsNetworkNorItsBroadcast) {
  const database::Database before = Db();
  // An address without a prefix is taken as a /24, so both spellings must get the same answer.
  for (const char* address : {"10.20.0.0", "10.20.0.0/24"}) {
    ExpectRefused(
        Call(HandleCreateServer, Post("/api/server/create",
                                      {{"name", "home"}, {"address", address}, {"port", "51990"}})),
        400, "адрес сервера не может быть адресом сети", before, address);
  }
  for (const char* address : {"10.20.0.255", "10.20.0.255/24"}) {
    ExpectRefused(
        Call(HandleCreateServer, Post("/api/server/create",
                                      {{"name", "home"}, {"address", address}, {"port", "51990"}})),
        400, "адрес сервера не может быть широковещательным адресом", before, address);
  }
  // The highest host address of the /24 is accepted, one below the broadcast address, and the
  // answer carries the prefix that the request left out. It runs last because it adds a server,
  // after which `before` no longer matches.
  EXPECT_EQ(
      "10.20.0.254/24",
      Parse(Call(HandleCreateServer, Post("/api/server/create", {{"name", "home"},
                                                                 {"address", "10.20.0.254"},
                                                                 {"port", "51990"}})))["address"]);
}

TEST_F(Inputs, PortRangeEdgesAreAccepted) {
  EXPECT_EQ(65535, Parse(Call(HandleCreateServer,
                              Post("/api/server/create", {{"name", "home"},
                                                          {"address", "10.20.0.1"},
                                                          {"port", "65535"}})))["listen_port"]);
  EXPECT_EQ(1, Parse(Call(HandleUpdateServer, Post("/api/server/update",
                                                   {{"id", "s1"}, {"port", "1"}})))["listen_port"]);
  // By now a server listens on 65535 and wg0 on 1, yet both forwards are accepted: WireGuard
  // listens on UDP and these forwards are TCP. New forwards are appended, hence the indexes 0 and
  // 1.
  EXPECT_EQ(65535, Parse(AddForward("65535", "tcp"))["port_forwards"][0]["port"]);
  EXPECT_EQ(1, Parse(AddForward("1", "tcp"))["port_forwards"][1]["port"]);
}

TEST_F(Inputs, StoredOutOfRangeRecordsStayUsable) {
  // Forwards stored by an older version can still be described and removed.
  Db().Clients[0].PortForwards = {PortForward{0, "tcp", ""}, PortForward{70000, "udp", ""}};
  // The lookup needs a whole number but applies no 1 to 65535 limit; with the limit, these records
  // could never be edited or deleted through the API.
  Json described = Parse(Call(
      HandleUpdatePortForward,
      Post("/api/client/portforward/update",
           {{"client_id", "c1"}, {"port", "70000"}, {"protocol", "udp"}, {"description", "old"}})));
  EXPECT_EQ("old", described["port_forwards"][1]["description"]);
  Json removed = Parse(Call(HandleRemovePortForward,
                            Post("/api/client/portforward/remove",
                                 {{"client_id", "c1"}, {"port", "0"}, {"protocol", "tcp"}})));
  // The whole array is compared, so this also checks that the description set by the previous call
  // survived the removal of the other forward.
  EXPECT_EQ(Json::parse(R"([{"port":70000,"protocol":"udp","description":"old"}])"),
            removed["port_forwards"]);

  // A stored server keeps its port through a rename, but is not switched on
  // with it: wg would listen on the port modulo 65536.
  Db().Servers[0].ListenPort = 70000;
  // Starting from off makes the toggle below an attempt to switch on. For 70000 the port modulo
  // 65536 would be 4464, which nobody configured.
  Db().Servers[0].Enabled = false;
  Json renamed = Parse(
      Call(HandleUpdateServer, Post("/api/server/update", {{"id", "s1"}, {"name", "renamed"}})));
  EXPECT_EQ(70000, renamed["listen_port"]);
  // The requests above may have run commands; clearing them makes the final check cover the toggle
  // alone.
  runner.calls.clear();
  // The stored record is at fault and not the request, and the answer is 500 instead of the 400
  // that a bad port field gets.
  ExpectError(Call(HandleToggleServer, Post("/api/server/toggle", {{"id", "s1"}})), 500,
              "Failed to toggle server: порт 70000 вне диапазона 1-65535");
  // A failed toggle must not leave the server marked as enabled in the records.
  EXPECT_FALSE(Db().Servers[0].Enabled);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(Inputs, ForwardsOfTheHostsOwnPortsAreRefused) {
  // The first list holds TCP ports and the second UDP ports. 8080 and 51820 appear here too, as
  // they would on a running host, so the table also fixes the order of the checks: the panel and
  // wg0 must be named before the general answer about the host's listeners.
  host.listening_ports = [] {
    return Result<platform::ListeningPorts>(platform::ListeningPorts{{22, 8080}, {53, 51820}});
  };
  // "both" is refused when either half is taken, and the message names the half that clashes:
  // 51820/both fails on udp, 22/both on tcp. The same number on the other protocol is free.
  static const struct {
    const char* port;
    const char* protocol;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"8080", "tcp", "порт 8080/tcp занят панелью управления"},
      {"8080", "both", "порт 8080/tcp занят панелью управления"},
      {"8080", "udp", ""},
      {"51820", "udp", "порт 51820/udp занят сервером WireGuard wg0"},
      {"51820", "both", "порт 51820/udp занят сервером WireGuard wg0"},
      {"51820", "tcp", ""},
      {"22", "tcp", "порт 22/tcp прослушивается самим хостом"},
      {"22", "both", "порт 22/tcp прослушивается самим хостом"},
      {"22", "udp", ""},
      {"53", "udp", "порт 53/udp прослушивается самим хостом"},
      {"53", "both", "порт 53/udp прослушивается самим хостом"},
      {"53", "tcp", ""},
      {"443", "both", ""},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.port) + "/" + c.protocol;
    // An accepted case runs iptables and writes db.json. Both traces are wiped before each case,
    // because a refusal is judged by their absence; removing a file that does not exist is no
    // error.
    runner.calls.clear();
    std::filesystem::remove(host.paths.DatabaseFile());
    // Taken anew for each case, since accepted forwards stay on c1 and pile up through the table.
    const database::Database before = Db();
    auto res = AddForward(c.port, c.protocol);
    if (*c.refusal != '\0') {
      ExpectRefused(res, 400, c.refusal, before, label);
      continue;
    }
    Json client = Parse(res);
    // The new forward is last in the list, whatever earlier cases left there. The JSON port is a
    // number, so the text is converted before comparing.
    EXPECT_EQ(std::stoll(c.port), client["port_forwards"].back()["port"]) << label;
    // Being stored is not enough: an accepted forward must also reach the firewall.
    EXPECT_FALSE(runner.Commands("iptables").empty()) << label;
  }
}

// A failed probe counts as a refusal, not as an empty list of ports. Port 443/tcp is otherwise
// free, so the failed read alone causes the 400, and its error text is passed on in the message.
TEST_F(Inputs, ForwardIsRefusedWhenTheHostsPortsCannotBeRead) {
  host.listening_ports = [] {
    return Result<platform::ListeningPorts>(
        std::unexpected(Error("open /proc/net/tcp: permission denied")));
  };
  const database::Database before = Db();
  ExpectRefused(AddForward("443", "tcp"), 400,
                "не удалось проверить порты хоста: open /proc/net/tcp: permission denied", before,
                "probe fails");
}

TEST_F(Inputs, TextFieldsAreCappedInBytes) {
  const std::string at64(64, 'n');
  // 32 letters make exactly 64 bytes, which is accepted. One more gives 66 bytes but just 33
  // characters, so a cap that counted characters would let it through.
  const std::string cyrillic32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ж";  // two bytes each
    return s;
  }();
  static const auto kServerName = "Name must be at most 64 bytes";
  static const auto kDns = "DNS must be at most 128 bytes";
  static const auto kClientName = "Name must be at most 64 bytes";
  static const auto kComment = "Comment must be at most 256 bytes";
  static const auto kDescription = "Description must be at most 128 bytes";
  // Limits are tested in pairs, at the cap and one byte over. Cases share one database and their
  // order matters: the accepted 80/tcp forward must be added before the update cases that look it
  // up. Reusing the 64-byte name for a new client and then for c1 is fine, as names need not be
  // unique.
  const struct {
    HandlerFn handler;
    httplib::Params fields;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {HandleCreateServer,
       {{"name", at64 + "x"}, {"address", "10.20.0.1"}, {"port", "51990"}},
       kServerName},
      {HandleCreateServer,
       {{"name", cyrillic32 + "ж"}, {"address", "10.20.0.1"}, {"port", "51990"}},
       kServerName},
      {HandleCreateServer,
       {{"name", "a"}, {"address", "10.20.0.1"}, {"port", "51990"}, {"dns", std::string(129, 'd')}},
       kDns},
      // The cap is looked at before the port.
      {HandleCreateServer,
       {{"name", at64 + "x"}, {"address", "10.20.0.1"}, {"port", "0"}},
       kServerName},
      {HandleCreateServer,
       {{"name", cyrillic32},
        {"address", "10.20.0.1"},
        {"port", "51990"},
        {"dns", std::string(128, 'd')}},
       ""},
      {HandleUpdateServer, {{"id", "s1"}, {"name", at64 + "x"}}, kServerName},
      {HandleUpdateServer, {{"id", "s1"}, {"dns", std::string(129, 'd')}}, kDns},
      {HandleUpdateServer, {{"id", "s1"}, {"name", at64}, {"dns", std::string(128, 'd')}}, ""},
      {HandleCreateClient, {{"server_id", "s1"}, {"name", at64 + "x"}}, kClientName},
      {HandleCreateClient,
       {{"server_id", "s1"}, {"name", "a"}, {"comment", std::string(257, 'c')}},
       kComment},
      {HandleCreateClient,
       {{"server_id", "s1"}, {"name", at64}, {"comment", std::string(256, 'c')}},
       ""},
      {HandleUpdateClient, {{"id", "c1"}, {"name", at64 + "x"}}, kClientName},
      {HandleUpdateClient, {{"id", "c1"}, {"comment", std::string(257, 'c')}}, kComment},
      {HandleUpdateClient, {{"id", "c1"}, {"name", at64}, {"comment", std::string(256, 'c')}}, ""},
      {HandleAddPortForward,
       {{"client_id", "c1"},
        {"port", "80"},
        {"protocol", "tcp"},
        {"description", std::string(129, 'x')}},
       kDescription},
      {HandleAddPortForward,
       {{"client_id", "c1"},
        {"port", "80"},
        {"protocol", "tcp"},
        {"description", std::string(128, 'x')}},
       ""},
      {HandleUpdatePortForward,
       {{"client_id", "c1"},
        {"port", "80"},
        {"protocol", "tcp"},
        {"description", std::string(129, 'x')}},
       kDescription},
      {HandleUpdatePortForward,
       {{"client_id", "c1"},
        {"port", "80"},
        {"protocol", "tcp"},
        {"description", std::string(128, 'y')}},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = "case " + std::to_string(n++);
    // Same reset as in the forwards test: accepted cases leave commands and a db.json behind, and
    // a refused case after them must start without either.
    runner.calls.clear();
    std::filesystem::remove(host.paths.DatabaseFile());
    const database::Database before = Db();
    auto res = Call(c.handler, Post("/api/x", c.fields));
    if (*c.refusal != '\0') {
      ExpectRefused(res, 400, c.refusal, before, label);
    } else {
      EXPECT_EQ(200, res.status) << label << ": " << res.body;
    }
  }
}

TEST_F(Inputs, SubnetsTheHostCannotRouteAreRefused) {
  const database::Database before = Db();
  for (const char* address :
       {"255.255.255.255/24", "0.0.0.0", "127.0.0.1", "224.0.0.1/24", "240.1.2.1"}) {
    ExpectRefused(
        Call(HandleCreateServer, Post("/api/server/create",
                                      {{"name", "home"}, {"address", address}, {"port", "51990"}})),
        400, "недопустимая подсеть", before, address);
  }
  // 223 is the last first octet below the multicast range, which starts at 224.
  EXPECT_EQ("223.1.2.1/24",
            Parse(Call(
                HandleCreateServer,
                Post("/api/server/create",
                     {{"name", "home"}, {"address", "223.1.2.1"}, {"port", "51990"}})))["address"]);
}

// A control character in a name, comment, description or DNS would break
// the log line, the file or the page that shows it: refused on create and
// update alike, before anything runs.
TEST_F(Inputs, ControlCharactersInTextFieldsAreRefused) {
  // The update case needs an existing 8080/tcp forward, so that the description is the sole reason
  // to refuse it.
  Db().Clients[0].PortForwards = {PortForward{8080, "tcp", ""}};
  // The explicit length 5 keeps the NUL and the x after it; without it the string would end at
  // "nul". DEL (0x7f) lies above the printable ASCII characters, so a check for bytes below 0x20
  // alone would miss it.
  const std::string kBad[] = {"a\nb",      "x\r\n2026/01/01 00:00:00 ✅ forged",
                              "tab\there", std::string("nul\0x", 5),
                              "del\x7f",   "\x1b[31mred"};
  // Each row holds the rest of an acceptable request and leaves out the field under test, which
  // the loop adds.
  const struct {
    HandlerFn handler;
    httplib::Params fields;
    const char* field;
    const char* label;
  } cases[] = {
      {HandleCreateServer,
       {{"address", "10.20.0.1"}, {"port", "51990"}, {"dns", "1.1.1.1"}},
       "name",
       "Name"},
      {HandleUpdateServer, {{"id", "s1"}}, "name", "Name"},
      {HandleUpdateServer, {{"id", "s1"}}, "dns", "DNS"},
      {HandleCreateClient, {{"server_id", "s1"}}, "name", "Name"},
      {HandleCreateClient, {{"server_id", "s1"}, {"name", "tab"}}, "comment", "Comment"},
      {HandleUpdateClient, {{"id", "c1"}}, "name", "Name"},
      {HandleUpdateClient, {{"id", "c1"}, {"name", "tab"}}, "comment", "Comment"},
      {HandleAddPortForward,
       {{"client_id", "c1"}, {"port", "9000"}, {"protocol", "tcp"}},
       "description",
       "Description"},
      {HandleUpdatePortForward,
       {{"client_id", "c1"}, {"port", "8080"}, {"protocol", "tcp"}},
       "description",
       "Description"},
  };
  const database::Database before = Db();
  for (const auto& c : cases) {
    for (const auto& bad : kBad) {
      // A server's DNS with a line break keeps the create route's older answer.
      if (c.handler == HandleCreateServer && std::string(c.field) == "dns") continue;
      // Params is a multimap: emplace adds a value beside an existing one instead of replacing it.
      // The copy keeps one bad value from piling up on the next, and a row must not already
      // contain its tested field.
      httplib::Params fields = c.fields;
      fields.emplace(c.field, bad);
      // Escaped, so that a failing case does not print raw line breaks or terminal codes into the
      // test output.
      const std::string label = std::string(c.field) + " " + platform::EscapeControls(bad);
      ExpectRefused(Call(c.handler, Post("/api/x", fields)), 400,
                    std::string(c.label) + " must not contain control characters", before, label);
    }
  }
  // Names come back unchanged, including quotes, backslashes and markup characters. The Cyrillic
  // name guards against a byte check that reaches too far: its first letter is 0xD0 0x9C in UTF-8,
  // and 0x9C taken alone would be a control code.
  for (const char* name : {"Мой телефон", "back\\slash", "a \"quoted\" <name> & co"}) {
    EXPECT_EQ(name,
              Parse(Call(HandleCreateClient, Post("/api/client/create",
                                                  {{"server_id", "s1"}, {"name", name}})))["name"]);
  }
  // ExpectError is used here because the clients just created have already changed the database. A
  // tab in the DNS field gets the general message, unlike the line break mentioned above.
  ExpectError(Call(HandleCreateServer, Post("/api/server/create", {{"name", "home"},
                                                                   {"address", "10.20.0.1"},
                                                                   {"port", "51990"},
                                                                   {"dns", "1.1.1.1\tx"}})),
              400, "DNS must not contain control characters");
}

}  // namespace
}  // namespace tunlark::server
