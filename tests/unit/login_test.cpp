/*
 * Tests the password login: the form handler, the session cookie, the lock-out of an address after
 * repeated failures, and the choice of the client address behind a proxy. Post in the fixture
 * builds a request by hand and calls HandleLogin directly, so no socket is involved. Sessions and
 * failure counts live in app_ and carry over from one post to the next within a test, while each
 * test starts with a new fixture. The tests after the fixture's own check ClientAddress and the
 * text of the embedded pages.
 */
#include <gtest/gtest.h>

#include <regex>

#include "fake_runner.h"
#include "server/auth.h"
#include "server/handlers.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

using testing::FakeHost;
using testing::FakeRunner;
using testing::TempDir;

class Login : public ::testing::Test {
 protected:
  Login() : host_(FakeHost(runner_, dir_.path())), app_(host_) {
    // The password holds an &, which parts fields in a form body. Tests must send it as %26, and a
    // login works only if the handler decodes it.
    app_.config = {"8080", "0.0.0.0", "admin", "s3cret&x"};
    app_.access.Reset({app_.config.Password, {}});
    app_.SetUsername(app_.config.Username);
  }

  httplib::Response Post(const std::string& body, const std::string& peer = "192.0.2.9",
                         const std::string& forwarded_for = "") {
    httplib::Request req;
    req.method = "POST";
    req.path = req.target = "/login";
    req.remote_addr = peer;
    // Without a forwarded address the header is left out altogether, as for a client that connects
    // directly.
    if (!forwarded_for.empty()) req.headers.emplace("X-Forwarded-For", forwarded_for);
    // No HTTP server has parsed this request, so its params are empty and the handler has to read
    // the fields from the body.
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    req.body = body;
    httplib::Response res;
    HandleLogin(app_, req, res);
    return res;
  }

  // The order of these members matters: host_ is made from runner_ and dir_, and app_ from host_.
  TempDir dir_;
  FakeRunner runner_;
  platform::Host host_;
  App app_;
};

TEST_F(Login, RightCredentialsGiveASessionCookie) {
  auto res = Post("username=admin&password=s3cret%26x");
  EXPECT_EQ(303, res.status);
  EXPECT_EQ("/", res.get_header_value("Location"));
  std::string cookie = res.get_header_value("Set-Cookie");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      cookie, match,
      std::regex("auth=([0-9a-f]{64}); Path=/; Max-Age=86400; HttpOnly; SameSite=Lax")))
      << cookie;
  // match[1] is the token of 64 hex digits alone, without the cookie's name and attributes. The
  // session must be known to the server, not just well formed.
  EXPECT_TRUE(app_.sessions.Valid(match[1], "192.0.2.9", app_.host.Clock().Wall()));
  EXPECT_EQ(1u, app_.sessions.size());
}

TEST_F(Login, WrongCredentialsRedirectWithoutCookie) {
  // In a form body + stands for a space, so two of these differ from the right values only by a
  // space at the end of the password or the start of the name. Nothing is trimmed, and case
  // counts. A missing field gets the same reply as a wrong one.
  static const char* bodies[] = {
      "username=admin&password=wrong",
      "username=Admin&password=s3cret%26x",
      "username=admin&password=s3cret%26x+",
      "username=+admin&password=s3cret%26x",
      "username=admin&password=s3cret",
      "username=admin",
      "password=s3cret%26x",
      "",
  };
  for (const char* body : bodies) {
    auto res = Post(body);
    EXPECT_EQ(303, res.status) << body;
    EXPECT_EQ("/login?error=1", res.get_header_value("Location")) << body;
    EXPECT_FALSE(res.has_header("Set-Cookie")) << body;
  }
  EXPECT_EQ(0u, app_.sessions.size());
}

TEST_F(Login, EachLoginIsANewSession) {
  auto first = Post("username=admin&password=s3cret%26x");
  auto second = Post("username=admin&password=s3cret%26x");
  EXPECT_NE(first.get_header_value("Set-Cookie"), second.get_header_value("Set-Cookie"));
  // The second login doesn't end the first: both sessions exist side by side.
  EXPECT_EQ(2u, app_.sessions.size());
}

TEST_F(Login, GetShowsThePageOtherMethodsGetAnEmptyReply) {
  httplib::Request get;
  get.method = "GET";
  // Even a request that carries the cookie of a live session gets the login page, not a redirect.
  get.headers.emplace("Cookie", "auth=" + app_.sessions.Create(app_.host.Clock().Wall()));
  httplib::Response page;
  HandleLogin(app_, get, page);
  EXPECT_EQ(200, page.status);
  EXPECT_EQ(std::string(EmbeddedPages().at("templates/login.html")), page.body);
  EXPECT_EQ("text/html; charset=utf-8", page.get_header_value("Content-Type"));

  // The right credentials are in the body, yet only POST logs in; these methods get status 200
  // with no body, type or cookie.
  for (const char* method : {"PUT", "DELETE", "HEAD", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    req.body = "username=admin&password=s3cret%26x";
    httplib::Response res;
    HandleLogin(app_, req, res);
    EXPECT_EQ(200, res.status) << method;
    EXPECT_EQ("", res.body) << method;
    EXPECT_FALSE(res.has_header("Content-Type")) << method;
    EXPECT_FALSE(res.has_header("Set-Cookie")) << method;
  }
}

TEST_F(Login, AGuesserIsLockedOutAfterFiveFailures) {
  testing::LogCapture log;
  // The fifth failure, which brings on the block, gets the same reply as the four before it.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ("/login?error=1", Post("username=admin&password=guess").get_header_value("Location"));
  }
  // The right password is now answered as a failure too, and no session made.
  auto blocked = Post("username=admin&password=s3cret%26x");
  EXPECT_EQ(303, blocked.status);
  EXPECT_EQ("/login?error=1", blocked.get_header_value("Location"));
  EXPECT_FALSE(blocked.has_header("Set-Cookie"));
  EXPECT_EQ(0u, app_.sessions.size());
  // Six posts were turned down but one line was logged: it is written when the block begins, not
  // for each refused attempt.
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("🔒 Вход с адреса 192.0.2.9 заблокирован"))
      << log.Lines()[0];
  // What was typed as the password must not reach the log.
  EXPECT_EQ(std::string::npos, log.Lines()[0].find("guess"));
}

// Sessions and lock-outs go by the host's clock: a session ends 24 hours
// after the login, a lock-out 15 minutes after the last failure.
TEST_F(Login, SessionsAndLockOutsGoByTheHostClock) {
  testing::FakeClock clock;
  // Set before the login, so that the session's start and the later checks are measured on the
  // same clock.
  host_.clock = &clock;
  httplib::Request req;
  req.remote_addr = "192.0.2.9";
  auto login = Post("username=admin&password=s3cret%26x");
  const std::string cookie = login.get_header_value("Set-Cookie");
  // A browser sends back only name=value, so Path, Max-Age and the other attributes after the
  // first semicolon are cut off.
  req.headers.emplace("Cookie", cookie.substr(0, cookie.find(';')));
  EXPECT_TRUE(IsAuthenticated(app_, req));
  // One second short of 24 hours the session still holds; at 24 hours exactly it is over. The
  // check made in between doesn't prolong it.
  clock.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_TRUE(IsAuthenticated(app_, req));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(IsAuthenticated(app_, req));

  testing::LogCapture log;
  for (int i = 0; i < 5; ++i) Post("username=admin&password=guess");
  clock.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  // This attempt comes at 14:59 and is refused despite the right password. It doesn't start the 15
  // minutes again, since the same login passes one second later.
  EXPECT_EQ("/login?error=1",
            Post("username=admin&password=s3cret%26x").get_header_value("Location"));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ("/", Post("username=admin&password=s3cret%26x").get_header_value("Location"));
}

TEST_F(Login, ASuccessBeforeTheFifthFailureStartsAfresh) {
  for (int i = 0; i < 4; ++i) Post("username=admin&password=guess");
  EXPECT_EQ("/", Post("username=admin&password=s3cret%26x").get_header_value("Location"));
  // Together with the first four this makes eight failures from one address within the window. The
  // last login passes only because the success in between cleared the count.
  for (int i = 0; i < 4; ++i) Post("username=admin&password=guess");
  EXPECT_EQ("/", Post("username=admin&password=s3cret%26x").get_header_value("Location"));
}

TEST_F(Login, BehindAProxyOnThisHostEachClientHasItsOwnCount) {
  testing::LogCapture log;
  // The peer is the proxy's loopback address in each post. If failures were counted by peer, one
  // guesser would lock out all who come through the proxy.
  for (int i = 0; i < 5; ++i) Post("username=admin&password=guess", "127.0.0.1", "203.0.113.7");
  EXPECT_EQ("/login?error=1",
            Post("username=admin&password=s3cret%26x", "127.0.0.1", "203.0.113.7")
                .get_header_value("Location"));
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("🔒 Вход с адреса 203.0.113.7 заблокирован"));
  // The admin behind the same proxy is not locked out by the guesser.
  EXPECT_EQ("/", Post("username=admin&password=s3cret%26x", "127.0.0.1", "198.51.100.4")
                     .get_header_value("Location"));
}

TEST(ClientAddress, ALoopbackPeerSpeaksForTheAddressItsProxyAdded) {
  struct Case {
    const char* peer;
    std::vector<const char*> forwarded_for;
    const char* want;
  } cases[] = {
      {"192.0.2.9", {}, "192.0.2.9"},
      {"192.0.2.9", {"203.0.113.7"}, "192.0.2.9"},  // only a proxy on this host is believed
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"127.0.0.1", {"10.0.0.1, 203.0.113.7"}, "203.0.113.7"},  // what the client sent comes first
      {"127.0.0.1", {"10.0.0.1", " 203.0.113.8 "}, "203.0.113.8"},
      {"127.0.0.1", {"not an address"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.7, "}, "127.0.0.1"},
      {"127.1.2.3", {"203.0.113.7"}, "203.0.113.7"},
      {"::1", {"2001:db8::1"}, "2001:db8::1"},
      {"::ffff:127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"::ffff:192.0.2.9", {"203.0.113.7"}, "::ffff:192.0.2.9"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.remote_addr = c.peer;
    // Headers are kept in a multimap, where values under the same name stay in the order they were
    // added, so the last one here is the last on the wire.
    for (const char* value : c.forwarded_for) req.headers.emplace("X-Forwarded-For", value);
    EXPECT_EQ(c.want, ClientAddress(req)) << c.peer;
  }
}

TEST(Pages, TheSharedStyleIsWrittenIntoEachPage) {
  for (const auto& [name, page] : EmbeddedPages()) {
    // A marker left in a page would mean that its include was not replaced by the style text.
    EXPECT_EQ(std::string_view::npos, page.find("tunlark:include")) << name;
  }
  for (const char* name : {"templates/login.html", "templates/login_code.html",
                           "templates/share.html", "templates/share_gone.html"}) {
    const std::string_view page = EmbeddedPages().at(name);
    // The line breaks and indents are part of the search, so this also checks that the style goes
    // in as whole lines with its layout kept.
    EXPECT_NE(std::string_view::npos, page.find("    <style>\n        * {\n")) << name;
    EXPECT_NE(std::string_view::npos, page.find("transform: translateY(-2px);\n        }\n")) << name;
  }
}

TEST(LoginPage, HoldsTheFormAndTheErrorLine) {
  std::string page(EmbeddedPages().at("templates/login.html"));
  // The field names must stay username and password, since those are the names the login tests
  // post to the handler.
  for (const char* needle : {"<html lang=\"ru\">", "<title>Korvid - Вход</title>",
                             "<form method=\"POST\" action=\"/login\">",
                             "id=\"username\" name=\"username\" required autofocus",
                             "type=\"password\" id=\"password\" name=\"password\" required",
                             ">Войти</button>", "Неверный логин или пароль", ">Логин</label>",
                             ">Пароль</label>", "Панель управления VPN"}) {
    EXPECT_NE(std::string::npos, page.find(needle)) << needle;
  }
  // The error line is written between the heading and the form.
  EXPECT_LT(page.find("Панель управления VPN"), page.find("Неверный логин или пароль"));
  // A text that isn't found has position npos, the largest value, and would pass as coming later;
  // the loop above has already checked that the form is there.
  EXPECT_LT(page.find("Неверный логин или пароль"), page.find("<form"));
}

}  // namespace
}  // namespace tunlark::server
