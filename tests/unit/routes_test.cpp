/*
 * Drives the router directly with hand-made requests, without a socket, and checks who gets past
 * the gate and which handler answers. The gate looks at the session first and then at the origin
 * of state-changing requests, so a foreign request without a session gets 401 and one with a
 * session gets 403. Login and logout need no session but are still refused when they come from
 * another site. The first fixture sends requests without a peer address; the second adds an
 * address and headers as a browser would send them. Records, sessions and recorded commands live
 * in the fixture and so start anew in each test.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include <set>

#include "fake_runner.h"
#include "platform/files.h"
#include "records.h"
#include "server/handlers.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

using testing::Records;

using testing::FakeHost;
using testing::FakeRunner;
using testing::TempDir;

// Every path that the session check guards, in the order of the table.
const std::vector<std::string> kGuarded = {
    "/",
    "/api/servers",
    "/api/server/create",
    "/api/server/update",
    "/api/server/delete",
    "/api/server/toggle",
    "/api/clients",
    "/api/client/create",
    "/api/client/delete",
    "/api/client/toggle",
    "/api/client/update",
    "/api/client/download",
    "/api/client/qr",
    "/api/client/portforward/add",
    "/api/client/portforward/remove",
    "/api/client/portforward/update",
    "/api/stats",
};

class Routes : public ::testing::Test {
 protected:
  // app_ takes host_, which takes runner_ and dir_, so the members must stay declared in that
  // order.
  Routes() : host_(FakeHost(runner_, dir_.path())), app_(host_) {
    app_.config = {"8080", "0.0.0.0", "admin", "secret"};
    // The password checked at login is held by access, apart from config, so both are filled from
    // the same value.
    app_.access.Reset({app_.config.Password, {}});
    app_.SetUsername(app_.config.Username);
    // Makes the lists present and empty instead of absent.
    Records(app_.database).Servers.SetPresent();
    Records(app_.database).Clients.SetPresent();
    SetupRoutes(app_, router_);
  }

  // The peer address stays empty, which fits the sessions made by the Create overload without an
  // address. An empty cookie argument sends no Cookie header at all.
  httplib::Response Call(const std::string& method, const std::string& path,
                         const std::string& cookie = "") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    if (!cookie.empty()) req.headers.emplace("Cookie", cookie);
    httplib::Response res;
    router_.Dispatch(req, res);
    return res;
  }

  std::string IndexPage() { return std::string(EmbeddedPages().at("templates/index.html")); }

  TempDir dir_;
  FakeRunner runner_;
  platform::Host host_;
  App app_;
  Router router_;
};

TEST_F(Routes, WithoutSessionRootRedirectsAndEverythingElseIs401) {
  auto root = Call("GET", "/");
  EXPECT_EQ(303, root.status);
  EXPECT_EQ("/login", root.get_header_value("Location"));
  for (const auto& path : kGuarded) {
    // The root page is meant for a browser and redirects to the login form; the other paths answer
    // 401, which a script can tell apart from a page.
    if (path == "/") continue;
    // Both methods give 401 on each path, so the session check comes before any check of the
    // method.
    for (const char* method : {"GET", "POST"}) {
      auto res = Call(method, path);
      EXPECT_EQ(401, res.status) << method << " " << path;
      EXPECT_EQ("Unauthorized\n", res.body) << method << " " << path;
      EXPECT_EQ("text/plain; charset=utf-8", res.get_header_value("Content-Type")) << path;
    }
  }
  // Neither an unknown path nor a near miss such as "/login/" is public: without a session it does
  // not reveal whether it exists.
  for (const char* path : {"/favicon.ico", "/api/servers/", "/login/", "/index.html"}) {
    EXPECT_EQ(401, Call("GET", path).status) << path;
  }
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(Routes, ForeignExpiredAndLoggedOutTokensCountAsNoSession) {
  // Created as of 25 hours ago, so that it has run out by now.
  std::string expired = app_.sessions.Create(Sessions::Clock::now() - std::chrono::hours(25));
  std::string live = app_.sessions.Create(app_.host.Clock().Wall());
  std::string other = app_.sessions.Create(app_.host.Clock().Wall());
  Call("GET", "/logout", "auth=" + live);
  // Four tokens that must not count: the admin password itself, an expired one, one ended by
  // logout, and a well-formed one that was not registered here.
  for (const std::string& token : {std::string("secret"), expired, live, NewToken()}) {
    EXPECT_EQ(401, Call("GET", "/api/stats", "auth=" + token).status) << token;
    EXPECT_EQ(303, Call("GET", "/", "auth=" + token).status) << token;
  }
  // The untouched session still works, so the refusals above come from the tokens and not from a
  // router that refuses everyone.
  EXPECT_EQ(200, Call("GET", "/", "auth=" + other).status);
}

TEST_F(Routes, SessionReachesEveryGuardedHandler) {
  std::string token = app_.sessions.Create(app_.host.Clock().Wall());
  for (const auto& path : kGuarded) {
    // The auth cookie stands second, so the lookup has to search the whole header and not just its
    // start.
    auto res = Call("GET", path, "theme=dark; auth=" + token);
    // Only the two replies of the gate are ruled out: a GET without fields may well be an error
    // for the handler, and that error proves it was reached.
    EXPECT_NE(401, res.status) << path;
    EXPECT_NE(303, res.status) << path;
  }
}

// Each route reaches its own handler: with a session, the routed reply and
// the host commands equal those of calling the handler itself on the same
// request and the same records.
TEST_F(Routes, EachRouteCallsItsOwnHandler) {
  using HandlerFn = void (*)(App&, const Request&, Response&);
  database::Server server = testing::TestServer("s1", "wg0", "10.8.0.1/24");
  server.Name = "home";
  // The client below already has .2, so the next free address is .3.
  server.NextClientIP = 3;
  database::Client client = testing::TestClient("c1", "s1", "10.8.0.2");
  client.Name = "phone";
  client.PortForwards.push_back({80, "tcp", "web"});
  database::Database records;
  records.Servers.push_back(server);
  records.Clients.push_back(client);

  // The fields are picked so that each handler gives a reply or runs commands unlike those of the
  // others; the count at the end depends on it. A new row needs the same care.
  const struct {
    const char* path;
    HandlerFn handler;
    const char* method;
    httplib::Params fields;
  } cases[] = {
      {"/", HandleIndex, "GET", {}},
      {"/api/servers", HandleServers, "GET", {}},
      {"/api/server/create", HandleCreateServer, "POST", {}},
      {"/api/server/update", HandleUpdateServer, "POST", {{"id", "s1"}, {"name", "renamed"}}},
      {"/api/server/delete", HandleDeleteServer, "POST", {{"id", "s1"}}},
      {"/api/server/toggle", HandleToggleServer, "POST", {{"id", "s1"}}},
      {"/api/clients", HandleClients, "GET", {{"server_id", "none"}}},
      {"/api/client/create", HandleCreateClient, "POST", {{"server_id", "none"}, {"name", "new"}}},
      {"/api/client/delete", HandleDeleteClient, "POST", {{"id", "c1"}}},
      {"/api/client/toggle", HandleToggleClient, "POST", {{"id", "c1"}}},
      {"/api/client/update", HandleUpdateClient, "POST", {{"id", "c1"}, {"name", "tablet"}}},
      {"/api/client/download", HandleDownloadConfig, "GET", {{"id", "c1"}}},
      {"/api/client/qr", HandleQRCode, "GET", {{"id", "c1"}}},
      {"/api/client/portforward/add",
       HandleAddPortForward,
       "POST",
       {{"client_id", "c1"}, {"port", "81"}, {"protocol", "udp"}}},
      {"/api/client/portforward/remove",
       HandleRemovePortForward,
       "POST",
       {{"client_id", "c1"}, {"port", "80"}, {"protocol", "tcp"}}},
      {"/api/client/portforward/update",
       HandleUpdatePortForward,
       "POST",
       {{"client_id", "c1"}, {"port", "80"}, {"protocol", "tcp"}, {"description", "mail"}}},
      {"/api/stats", HandleStats, "GET", {}},
      {"/api/import/copies", HandleImportCopies, "GET", {}},
      {"/api/import/preview", HandleImportPreview, "POST", {{"config", "x"}}},
      {"/api/import/commit", HandleImportCommit, "POST", {{"config", "[Interface]\n[X]\n"}}},
      {"/api/client/rekey", HandleReplaceClientKey, "POST", {{"id", "c1"}}},
      // No tunlark.db is open here: these answer with errors of their own.
      {"/api/client/limits", HandleLimits, "GET", {}},
      {"/api/client/limits/update", HandleUpdateLimits, "POST", {{"client_id", "none"}}},
      {"/api/backup", HandleBackup, "GET", {}},
      {"/api/restore", HandleRestore, "POST", {}},
  };
  // A kept copy, so that the list of copies is not the empty client list.
  std::filesystem::create_directory(host_.paths.RemovedDir());
  ASSERT_TRUE(platform::WriteFile(host_.paths.RemovedDir() / "wg7-20261221-000000.conf", "", 0600));
  const std::string token = app_.sessions.Create(app_.host.Clock().Wall());
  // Collects one text per route, and equal texts collapse into one entry.
  std::set<std::string> replies;
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.target = c.path;
    std::string query = httplib::detail::params_to_query_str(c.fields);
    // Fields travel in the query string for GET and in a form body for POST. req.params stays
    // empty, as no server parses this request, so a handler must read target or body itself.
    if (std::string(c.method) == "GET" && !query.empty()) req.target += "?" + query;
    if (std::string(c.method) == "POST") {
      req.body = query;
      req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    }
    req.headers.emplace("Cookie", "auth=" + token);

    // Handlers change records, files and the command log, so both runs need the same start. ASSERT
    // inside the lambda leaves only the lambda, not the test.
    auto reset = [&] {
      Records(app_.database) = records;
      ASSERT_TRUE(platform::WriteFile(host_.paths.InterfaceConfig("wg0"), "[Interface]\n", 0600));
      runner_.calls.clear();
    };
    reset();
    httplib::Response routed;
    router_.Dispatch(req, routed);
    // Copied now, because the second reset clears the runner's log.
    const auto routed_commands = runner_.Commands();

    reset();
    httplib::Response direct;
    c.handler(app_, req, direct);

    // The direct call passes no gate, so equality also shows that the router adds nothing to these
    // parts of the reply.
    EXPECT_EQ(direct.status, routed.status) << c.path;
    EXPECT_EQ(direct.body, routed.body) << c.path;
    EXPECT_EQ(direct.get_header_value("Content-Type"), routed.get_header_value("Content-Type"))
        << c.path;
    EXPECT_EQ(runner_.Commands(), routed_commands) << c.path;
    // The commands are part of the text, so two handlers with the same short reply still differ if
    // they act differently on the host.
    std::string reply = std::to_string(routed.status) + " " + routed.body;
    for (const auto& command : routed_commands) reply += " " + platform::FormatArgs(command);
    replies.insert(reply);
  }
  // Two handlers answering and acting alike would let a swap of their
  // routes pass.
  EXPECT_EQ(std::size(cases), replies.size());
}

TEST_F(Routes, UnknownPathsGetThePanelPageWithASession) {
  std::string token = app_.sessions.Create(app_.host.Clock().Wall());
  // The same odd paths that gave 401 without a session now give the panel page with status 200,
  // not 404.
  for (const char* path : {"/", "/favicon.ico", "/api/servers/", "/login/"}) {
    auto res = Call("GET", path, "auth=" + token);
    EXPECT_EQ(200, res.status) << path;
    EXPECT_EQ(IndexPage(), res.body) << path;
    EXPECT_EQ("text/html; charset=utf-8", res.get_header_value("Content-Type")) << path;
  }
}

TEST_F(Routes, LoginAndLogoutNeedNoSession) {
  auto login = Call("GET", "/login");
  EXPECT_EQ(200, login.status);
  EXPECT_EQ(std::string(EmbeddedPages().at("templates/login.html")), login.body);
  // Logout without a cookie is not an error: it redirects just as it does with a session.
  auto logout = Call("POST", "/logout");
  EXPECT_EQ(303, logout.status);
  EXPECT_EQ("/login", logout.get_header_value("Location"));
}

TEST_F(Routes, LogoutEndsOnlyItsOwnSession) {
  std::string first = app_.sessions.Create(app_.host.Clock().Wall());
  std::string second = app_.sessions.Create(app_.host.Clock().Wall());
  auto res = Call("GET", "/logout", "auth=" + first);
  EXPECT_EQ(303, res.status);
  EXPECT_EQ("/login", res.get_header_value("Location"));
  // Max-Age=0 makes the browser drop the cookie at once; name and path have to match those of the
  // cookie being dropped.
  EXPECT_EQ("auth=; Path=/; Max-Age=0; HttpOnly", res.get_header_value("Set-Cookie"));
  EXPECT_EQ(401, Call("GET", "/api/servers", "auth=" + first).status);
  EXPECT_NE(401, Call("GET", "/api/servers", "auth=" + second).status);
}

// Requests as a browser at `peer` sends them, with the headers given.
class BrowserRoutes : public Routes {
 protected:
  // peer stands in for the address that the server would read from the connection; a session
  // created for an address is matched against it.
  httplib::Response Send(const std::string& method, const std::string& path,
                         const std::string& peer, const httplib::Headers& headers) {
    httplib::Request req;
    req.method = method;
    req.path = req.target = path;
    req.remote_addr = peer;
    req.headers = headers;
    httplib::Response res;
    router_.Dispatch(req, res);
    return res;
  }
};

TEST_F(BrowserRoutes, StateChangesFromAnotherOriginAreForbidden) {
  std::string cookie = "auth=" + app_.sessions.Create("192.0.2.9", app_.host.Clock().Wall());
  // Same host, other port: an origin is scheme, host and port together, so 9999 is foreign to
  // 8080. A cookie is not bound to a port, and the browser would send it along.
  const httplib::Headers other_port = {
      {"Host", "192.0.2.1:8080"}, {"Origin", "http://192.0.2.1:9999"}, {"Cookie", cookie}};
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    // The list mixes changing, reading and unknown paths: the refusal goes by the method, not by
    // what the path would do.
    for (const char* path : {"/api/server/create", "/api/client/delete", "/api/servers", "/x"}) {
      auto res = Send(method, path, "192.0.2.9", other_port);
      EXPECT_EQ(403, res.status) << method << " " << path;
      EXPECT_EQ("Forbidden\n", res.body) << method << " " << path;
      EXPECT_EQ("text/plain; charset=utf-8", res.get_header_value("Content-Type"));
    }
  }
  // Reading is not a state change; the session check comes first.
  EXPECT_EQ(200, Send("GET", "/api/servers", "192.0.2.9", other_port).status);
  // With no cookie the answer is 401 although the origin is foreign as well, which fixes the order
  // of the two checks.
  auto no_session = Send("POST", "/api/server/create", "192.0.2.9",
                         {{"Host", "192.0.2.1:8080"}, {"Origin", "http://192.0.2.1:9999"}});
  EXPECT_EQ(401, no_session.status);
  // The panel's own page and scripts without browser markers get through.
  EXPECT_EQ(
      405,
      Send("PUT", "/api/server/create", "192.0.2.9",
           {{"Host", "192.0.2.1:8080"}, {"Origin", "http://192.0.2.1:8080"}, {"Cookie", cookie}})
          .status);
  // Without Origin, Referer or Sec-Fetch-Site there is nothing to call foreign. The 405 shows that
  // the request went past the gate, and PUT is used so that no server is created.
  EXPECT_EQ(405, Send("PUT", "/api/server/create", "192.0.2.9", {{"Cookie", cookie}}).status);
  EXPECT_TRUE(runner_.calls.empty());
}

// Any page the admin visits can post a login form with the admin's browser
// and address: such logins are refused before they are counted, so they
// cannot lock the admin out.
TEST_F(BrowserRoutes, CrossSiteLoginsAreRefusedAndNotCounted) {
  // Each set carries a single sign of another site, and any one of them must suffice: a foreign
  // Origin, the opaque "null", a Referer with another port, or the browser's own cross-site mark.
  const std::vector<httplib::Headers> foreign = {
      {{"Host", "192.0.2.1:8080"}, {"Origin", "http://evil.example"}},
      {{"Host", "192.0.2.1:8080"}, {"Origin", "null"}},
      {{"Host", "192.0.2.1:8080"}, {"Referer", "http://192.0.2.1:9999/x"}},
      {{"Host", "192.0.2.1:8080"}, {"Sec-Fetch-Site", "cross-site"}},
  };
  // Three rounds of four header sets on two paths make 24 refused attempts from the admin's
  // address before the real login.
  for (int round = 0; round < 3; ++round) {
    // Taken by value, because the content type is added to the copy and must not pile up in the
    // list.
    for (auto headers : foreign) {
      headers.emplace("Content-Type", "application/x-www-form-urlencoded");
      for (const char* path : {"/login", "/login/code"}) {
        httplib::Request req;
        req.method = "POST";
        req.path = req.target = path;
        req.remote_addr = "192.0.2.9";
        req.headers = headers;
        // One body serves both paths: a wrong password for the first and a code for the second.
        req.body = "username=admin&password=wrong&code=123456";
        httplib::Response res;
        router_.Dispatch(req, res);
        EXPECT_EQ(403, res.status) << path;
        EXPECT_EQ("Forbidden\n", res.body) << path;
        EXPECT_FALSE(res.has_header("Set-Cookie")) << path;
      }
    }
  }
  // The page itself is for anyone, and the admin's own login still works.
  EXPECT_EQ(200, Send("GET", "/login", "192.0.2.9", foreign[0]).status);
  httplib::Request own;
  own.method = "POST";
  own.path = own.target = "/login";
  own.remote_addr = "192.0.2.9";
  own.headers = {{"Host", "192.0.2.1:8080"},
                 {"Origin", "http://192.0.2.1:8080"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  own.body = "username=admin&password=secret";
  httplib::Response res;
  router_.Dispatch(own, res);
  // The redirect to the panel is the proof that none of the earlier attempts counted against this
  // address; a failed or blocked login would not lead there.
  EXPECT_EQ(303, res.status);
  EXPECT_EQ("/", res.get_header_value("Location"));
  // One session, the one just made: the refused requests created none.
  EXPECT_EQ(1u, app_.sessions.size());
}

TEST_F(BrowserRoutes, ACrossSiteLogoutLeavesTheSession) {
  std::string token = app_.sessions.Create("192.0.2.9", app_.host.Clock().Wall());
  const httplib::Headers cookie = {{"Cookie", "auth=" + token}};
  // Logout works by GET, so a mere link or image on another page could trigger it; the origin
  // check therefore covers this path although GET is otherwise let through.
  auto refused = Send("GET", "/logout", "192.0.2.9",
                      {{"Host", "192.0.2.1:8080"},
                       {"Sec-Fetch-Site", "cross-site"},
                       {"Referer", "http://evil.example/"},
                       {"Cookie", "auth=" + token}});
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ("Forbidden\n", refused.body);
  EXPECT_FALSE(refused.has_header("Set-Cookie"));
  // The same session still works, so the refusal came before the session was ended.
  EXPECT_EQ(200, Send("GET", "/api/servers", "192.0.2.9", cookie).status);
  auto own = Send("GET", "/logout", "192.0.2.9",
                  {{"Host", "192.0.2.1:8080"},
                   {"Sec-Fetch-Site", "same-origin"},
                   {"Referer", "http://192.0.2.1:8080/"},
                   {"Cookie", "auth=" + token}});
  EXPECT_EQ(303, own.status);
  EXPECT_EQ(401, Send("GET", "/api/servers", "192.0.2.9", cookie).status);
}

TEST_F(BrowserRoutes, ASessionCountsOnlyFromTheAddressThatLoggedIn) {
  std::string token = app_.sessions.Create("192.0.2.9", app_.host.Clock().Wall());
  const httplib::Headers cookie = {{"Cookie", "auth=" + token}};
  // The cookie is valid, but from another address it is treated like no session: 401 here and the
  // redirect for the root page.
  EXPECT_EQ(401, Send("GET", "/api/servers", "198.51.100.2", cookie).status);
  EXPECT_EQ(303, Send("GET", "/", "198.51.100.2", cookie).status);
  // A logout from elsewhere does not end it either.
  EXPECT_EQ(303, Send("GET", "/logout", "198.51.100.2", cookie).status);
  // The foreign logout got the usual redirect and still ended nothing, so its reply does not tell
  // whether the session existed.
  EXPECT_EQ(200, Send("GET", "/api/servers", "192.0.2.9", cookie).status);
  EXPECT_EQ(1u, app_.sessions.size());
}

TEST_F(BrowserRoutes, AdmitRunsOnlyTheGate) {
  std::string cookie = "auth=" + app_.sessions.Create("192.0.2.9", app_.host.Clock().Wall());
  static const struct {
    const char* path;
    bool with_session;
    bool admitted;
    // -1 is the value httplib gives a response that nobody has filled in, so it shows that an
    // admitted request leaves the reply untouched for the handler.
    int status;
  } cases[] = {
      {"/api/server/create", false, false, 401},
      {"/", false, false, 303},
      {"/api/server/create", true, true, -1},
      {"/login", false, true, -1},
      {"/logout", false, true, -1},
  };
  for (const auto& c : cases) {
    // Body and target stay empty: Admit has to decide from the method, path, address and headers
    // alone.
    httplib::Request req;
    req.method = "POST";
    req.path = c.path;
    req.remote_addr = "192.0.2.9";
    if (c.with_session) req.headers.emplace("Cookie", cookie);
    httplib::Response res;
    // False means that the reply is already written, 401 or the redirect, and that the caller has
    // to send it without running a handler.
    EXPECT_EQ(c.admitted, router_.Admit(req, res)) << c.path;
    EXPECT_EQ(c.status, res.status) << c.path;
  }
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(BrowserRoutes, PagesAreNeitherCachedNorReferred) {
  std::string token = app_.sessions.Create("192.0.2.9", app_.host.Clock().Wall());
  for (const char* path : {"/", "/login"}) {
    // The cookie matters for "/" only, which would otherwise redirect; the login page is served
    // either way.
    auto res = Send("GET", path, "192.0.2.9", {{"Cookie", "auth=" + token}});
    EXPECT_EQ(200, res.status) << path;
    // no-store keeps a page of the panel from being shown out of a cache after logout, and
    // same-origin keeps its address from being sent to other sites.
    EXPECT_EQ("no-store", res.get_header_value("Cache-Control")) << path;
    EXPECT_EQ("same-origin", res.get_header_value("Referrer-Policy")) << path;
  }
  // The header belongs to the pages; this JSON route does not set it.
  EXPECT_FALSE(Send("GET", "/api/servers", "192.0.2.9", {{"Cookie", "auth=" + token}})
                   .has_header("Cache-Control"));
}

}  // namespace
}  // namespace tunlark::server
