#include "server/routes.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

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
  Routes() : host_(FakeHost(runner_, dir_.path())), app_(host_) {
    app_.config = {"8080", "0.0.0.0", "admin", "secret"};
    app_.access.Reset({app_.config.Password, {}});
    app_.database.Servers.SetPresent();
    app_.database.Clients.SetPresent();
    SetupRoutes(app_, router_);
  }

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
    if (path == "/") continue;
    for (const char* method : {"GET", "POST"}) {
      auto res = Call(method, path);
      EXPECT_EQ(401, res.status) << method << " " << path;
      EXPECT_EQ("Unauthorized\n", res.body) << method << " " << path;
      EXPECT_EQ("text/plain; charset=utf-8", res.get_header_value("Content-Type")) << path;
    }
  }
  for (const char* path : {"/favicon.ico", "/api/servers/", "/login/", "/index.html"}) {
    EXPECT_EQ(401, Call("GET", path).status) << path;
  }
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(Routes, ForeignExpiredAndLoggedOutTokensCountAsNoSession) {
  std::string expired = app_.sessions.Create(Sessions::Clock::now() - std::chrono::hours(25));
  std::string live = app_.sessions.Create();
  std::string other = app_.sessions.Create();
  Call("GET", "/logout", "auth=" + live);
  for (const std::string& token : {std::string("secret"), expired, live, NewToken()}) {
    EXPECT_EQ(401, Call("GET", "/api/stats", "auth=" + token).status) << token;
    EXPECT_EQ(303, Call("GET", "/", "auth=" + token).status) << token;
  }
  EXPECT_EQ(200, Call("GET", "/", "auth=" + other).status);
}

TEST_F(Routes, SessionReachesEveryGuardedHandler) {
  std::string token = app_.sessions.Create();
  for (const auto& path : kGuarded) {
    auto res = Call("GET", path, "theme=dark; auth=" + token);
    EXPECT_NE(401, res.status) << path;
    EXPECT_NE(303, res.status) << path;
  }
}

TEST_F(Routes, UnknownPathsGetThePanelPageWithASession) {
  std::string token = app_.sessions.Create();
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
  auto logout = Call("POST", "/logout");
  EXPECT_EQ(303, logout.status);
  EXPECT_EQ("/login", logout.get_header_value("Location"));
}

TEST_F(Routes, LogoutEndsOnlyItsOwnSession) {
  std::string first = app_.sessions.Create();
  std::string second = app_.sessions.Create();
  auto res = Call("GET", "/logout", "auth=" + first);
  EXPECT_EQ(303, res.status);
  EXPECT_EQ("/login", res.get_header_value("Location"));
  EXPECT_EQ("auth=; Path=/; Max-Age=0; HttpOnly", res.get_header_value("Set-Cookie"));
  EXPECT_EQ(401, Call("GET", "/api/servers", "auth=" + first).status);
  EXPECT_NE(401, Call("GET", "/api/servers", "auth=" + second).status);
}

}  // namespace
}  // namespace tunlark::server
