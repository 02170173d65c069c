/*
 * Exercises the login secrets of the web server: one-time codes, recovery codes, the ticket that
 * links the password step to the code step, and the password change. The fixture loads a
 * configuration and hands its credentials to the access object, and a helper can switch on a
 * second factor in the file and in memory alike. Tests then call the access object or a handler,
 * or go through the router, and check the redirects, the sessions, the in-memory state and the
 * text of the configuration file. Since used codes and new passwords are written back, memory and
 * file must agree at the start of each test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "database/password.h"
#include "handler_fixture.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/totp.h"
#include "server/handlers.h"
#include "server/pages.h"
#include "server/routes.h"

namespace tunlark::server {
namespace {

using Clock = Access::Clock;

// The application is given the base32 form and CodeAt works from the raw key, so these two
// constants must be changed together.
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
const std::string kKey = "12345678901234567890";

Clock::time_point At(int64_t unix_seconds) { return Clock::from_time_t(unix_seconds); }
// The time is reduced to its step first, so two times within one step give the same code.
std::string CodeAt(int64_t unix_seconds) {
  return platform::TotpCode(kKey, platform::TotpStep(unix_seconds));
}

class AccessTest : public testing::HandlerFixture {
 protected:
  AccessTest() {
    // EXPECT is used because ASSERT returns from its function, which a constructor does not allow.
    EXPECT_FALSE(database::LoadConfig(host.paths).error);
    app.config = *database::LoadConfig(host.paths).value;
    // The access object holds its own copy of the credentials, here the loaded password with no
    // second factor.
    app.access.Reset({app.config.Password, {}});
    app.SetUsername(app.config.Username);
  }

  // Only hashes of the recovery codes are stored; the plain codes stay with the test, which needs
  // them to log in. The file is written before the reset so that a later use of a code finds the
  // same list in both places.
  void TurnOnSecondFactor(std::vector<std::string> recovery = {}) {
    database::SecondFactor second{true, kSecret, {}, ""};
    for (const auto& code : recovery) second.RecoveryHashes.push_back(RecoveryHash(code));
    ASSERT_TRUE(database::WriteAccessSettings(host.paths, app.config.Password, second));
    app.access.Reset({app.config.Password, second});
  }

  // Reads the file afresh on each call, so comparing text from before and after an action shows
  // what reached the disk.
  std::string ConfigText() { return *platform::ReadFile(host.paths.ConfigFile()); }

  // The request is taken by value, so the one the caller holds does not gain the cookie.
  static httplib::Request WithCookie(httplib::Request req, const std::string& cookie) {
    req.set_header("Cookie", cookie);
    return req;
  }
};

TEST_F(AccessTest, CodesOfTheCurrentAndPreviousStepOnlyEachOnce) {
  TurnOnSecondFactor();
  const int64_t now = 1111111111;  // 1 s into its step
  struct {
    int64_t code_time;
    bool accepted;
  } cases[] = {
      {now + 30, false},  // the next step
      {now - 60, false},  // two steps back
      {now - 30, true},   // the previous step
      {now - 30, false},  // the same code again
      {now, true},        // the current step
      {now, false},       // replayed
      {now - 30, false},  // an older step after a newer one
  };
  // The rows share one access object and depend on their order, because the step of an accepted
  // code is remembered. The previous step passes once, then the current one, and after that the
  // previous step is refused as older than the last one used.
  for (const auto& c : cases) {
    EXPECT_EQ(c.accepted ? CodeCheck::kAccepted : CodeCheck::kRejected,
              app.access.CheckCode(host.paths, CodeAt(c.code_time), At(now)))
        << c.code_time - now;
  }
  EXPECT_EQ(CodeCheck::kRejected, app.access.CheckCode(host.paths, "", At(now)));
  EXPECT_EQ(CodeCheck::kRejected, app.access.CheckCode(host.paths, "12345", At(now)));
}

TEST_F(AccessTest, RecoveryCodesWorkOnceAndAreUsedUpInTheFile) {
  auto codes = NewRecoveryCodes();
  ASSERT_EQ(10u, codes.size());
  EXPECT_TRUE(std::regex_match(codes[0], std::regex("[a-z2-7]{4}(-[a-z2-7]{4}){3}"))) << codes[0];
  TurnOnSecondFactor(codes);
  std::string typed = codes[3];
  // The upper-case form is accepted here, and the same code in its stored case is then refused,
  // which shows that case makes no difference to the code being used up.
  std::ranges::transform(typed, typed.begin(), ::toupper);
  EXPECT_EQ(CodeCheck::kAccepted, app.access.CheckCode(host.paths, typed, app.host.Clock().Wall()));
  EXPECT_EQ(CodeCheck::kRejected,
            app.access.CheckCode(host.paths, codes[3], app.host.Clock().Wall()));
  auto stored = database::ParseSecondFactor(ConfigText());
  // One of ten codes was used. The file must lose its hash as well as memory, or the code would
  // work again after a restart.
  EXPECT_EQ(9u, stored.RecoveryHashes.size());
  EXPECT_EQ(stored.RecoveryHashes, app.access.Current().Second.RecoveryHashes);
  EXPECT_EQ(CodeCheck::kAccepted,
            app.access.CheckCode(host.paths, codes[4], app.host.Clock().Wall()));
  // This has the right shape but was not issued, so the shape alone is not enough.
  EXPECT_EQ(CodeCheck::kRejected,
            app.access.CheckCode(host.paths, "aaaa-bbbb-cccc-dddd", app.host.Clock().Wall()));
}

TEST_F(AccessTest, DamagedSecondFactorAcceptsNoCode) {
  database::SecondFactor damaged{true, "", {}, "totp_secret is not a base32 secret"};
  app.access.Reset({app.config.Password, damaged});
  // A second factor that cannot be read still counts as switched on. If it counted as off, damage
  // to the file would reduce the login to the password alone.
  EXPECT_TRUE(app.access.SecondFactorOn());
  EXPECT_EQ(CodeCheck::kRejected,
            app.access.CheckCode(host.paths, CodeAt(std::time(nullptr)), app.host.Clock().Wall()));
}

TEST_F(AccessTest, LoginWithSecondFactorNeedsTheCodeStepFromTheSameAddress) {
  TurnOnSecondFactor();
  auto login = Post("/login", {{"username", "admin"}, {"password", "qoltz"}});
  login.remote_addr = "10.0.0.5";
  auto first = Call(HandleLogin, login);
  EXPECT_EQ(303, first.status);
  EXPECT_EQ("/login/code", first.get_header_value("Location"));
  std::smatch m;
  std::string cookie = first.get_header_value("Set-Cookie");
  // The cookie's path covers /login/code as well, so a browser sends the ticket there but not to
  // the rest of the site. The captured group is the ticket itself, needed for the requests that
  // follow.
  ASSERT_TRUE(std::regex_match(
      cookie, m,
      std::regex("login_ticket=([A-Za-z0-9_-]{43}); Path=/login; Max-Age=300; HttpOnly; "
                 "SameSite=Strict")))
      << cookie;
  // The right password on its own must not create a session while a second factor is on.
  EXPECT_EQ(0u, app.sessions.size());
  const std::string ticket = "login_ticket=" + m[1].str();

  auto page = WithCookie(Get("/login/code"), ticket);
  page.remote_addr = "10.0.0.5";
  EXPECT_EQ(200, Call(HandleLoginCode, page).status);
  // Coming from another address leads back to the start but does not use up the ticket: the first
  // address goes on with it below.
  page.remote_addr = "10.0.0.6";
  EXPECT_EQ("/login", Call(HandleLoginCode, page).get_header_value("Location"));

  // One wrong code leaves the ticket usable, so the right code can follow without entering the
  // password again.
  auto code = WithCookie(Post("/login/code", {{"code", "000000"}}), ticket);
  code.remote_addr = "10.0.0.5";
  EXPECT_EQ("/login/code?error=1", Call(HandleLoginCode, code).get_header_value("Location"));
  // The code comes from the system clock. Should a new step begin before the handler checks it, it
  // still passes as the code of the previous step.
  code = WithCookie(Post("/login/code", {{"code", CodeAt(std::time(nullptr))}}), ticket);
  code.remote_addr = "10.0.0.5";
  auto done = Call(HandleLoginCode, code);
  EXPECT_EQ("/", done.get_header_value("Location"));
  EXPECT_EQ(1u, app.sessions.size());
  // The ticket is spent.
  EXPECT_EQ("/login", Call(HandleLoginCode, code).get_header_value("Location"));
}

TEST_F(AccessTest, FiveWrongCodesEndTheTicket) {
  TurnOnSecondFactor();
  // Issuing the ticket directly skips the password step, which has no bearing on the count of
  // wrong codes.
  std::string ticket = app.access.IssueTicket("1.2.3.4", app.host.Clock().Wall());
  auto code = WithCookie(Post("/login/code", {{"code", "000000"}}), "login_ticket=" + ticket);
  code.remote_addr = "1.2.3.4";
  // Even the fifth wrong code gets the ordinary redirect; that the ticket has ended shows only
  // when it is checked afterwards.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ("/login/code?error=1", Call(HandleLoginCode, code).get_header_value("Location"));
  }
  EXPECT_FALSE(app.access.TicketValid(ticket, "1.2.3.4", app.host.Clock().Wall()));
}

TEST_F(AccessTest, WithoutASecondFactorTheCodeStepIsAnUnknownPath) {
  Router router;
  SetupRoutes(app, router);
  auto index = EmbeddedPages().at("templates/index.html");
  // The requests go through the router, since it decides what an unknown path gets: 401 without a
  // session and the index page with one. Both methods must behave this way, so the path does not
  // reveal a code step.
  for (const char* method : {"GET", "POST"}) {
    auto req = Get("/login/code");
    req.method = method;
    httplib::Response res;
    router.Dispatch(req, res);
    ExpectError(res, 401, "Unauthorized", method);
    req.set_header("Cookie", "auth=" + app.sessions.Create(app.host.Clock().Wall()));
    // A fresh response, so that nothing from the 401 remains in the second check.
    res = httplib::Response();
    router.Dispatch(req, res);
    EXPECT_EQ(200, res.status) << method;
    EXPECT_EQ(index, res.body) << method;
  }
}

class PasswordChange : public AccessTest {
 protected:
  httplib::Response Change(const std::string& current, const std::string& next,
                           const std::string& again) {
    auto req = Post(
        "/api/password/change",
        {{"current_password", current}, {"new_password", next}, {"new_password_confirm", again}});
    return Call(HandleChangePassword, WithCookie(req, "auth=" + mine_));
  }
  // Initialised after the base class constructor has run, so this session is created once the
  // configuration is in place.
  std::string mine_ = app.sessions.Create(app.host.Clock().Wall());
};

TEST_F(PasswordChange, RefusalsLeaveEverythingAsItWas) {
  const std::string before = ConfigText();
  // A second session beside mine_, which makes the later count of two show that a refusal ends
  // neither.
  app.sessions.Create(app.host.Clock().Wall());
  // Length is counted in characters, not bytes: the Cyrillic entry has 9 characters but 17 bytes
  // in UTF-8, and it is refused as shorter than 10.
  struct {
    const char* current;
    const char* next;
    const char* again;
    int status;
    const char* message;
  } cases[] = {
      {"wrong", "a-long-password", "a-long-password", 403, "Current password is wrong"},
      {"qoltz", "short", "short", 400, "New password must be at least 10 characters"},
      {"qoltz", "девять-ее", "девять-ее", 400, "New password must be at least 10 characters"},
      {"qoltz", "a-long-password", "a-long-passw0rd", 400, "New passwords do not match"},
  };
  for (const auto& c : cases) {
    ExpectError(Change(c.current, c.next, c.again), c.status, c.message, c.next);
  }
  EXPECT_EQ(405, Call(HandleChangePassword, Get("/api/password/change")).status);
  EXPECT_EQ(before, ConfigText());
  EXPECT_EQ(2u, app.sessions.size());
  EXPECT_TRUE(app.access.InitialPasswordInUse());
}

TEST_F(PasswordChange, WritesAHashEndsOtherSessionsAndOnlyTheNewPasswordLogsIn) {
  // The second factor adds keys to the file that the password change has to leave alone.
  TurnOnSecondFactor({"aaaa-bbbb-cccc-dddd"});
  const std::string before = ConfigText();
  std::string other = app.sessions.Create(app.host.Clock().Wall());
  auto res = Change("qoltz", "десять-букв", "десять-букв");
  EXPECT_EQ("{\"status\":\"ok\"}\n", Parse(res).dump() + "\n");
  // Changing the password ends the other session but keeps the one that made the request, so the
  // user stays logged in.
  EXPECT_FALSE(app.sessions.Valid(other, app.host.Clock().Wall()));
  EXPECT_TRUE(app.sessions.Valid(mine_, app.host.Clock().Wall()));
  EXPECT_FALSE(app.access.InitialPasswordInUse());

  std::string after = ConfigText();
  auto parsed = database::ParseConfig(after);
  ASSERT_FALSE(parsed.error);
  const database::Config& config = *parsed.value;
  EXPECT_TRUE(config.Password.starts_with("$y$")) << config.Password;
  EXPECT_TRUE(database::VerifyPassword("десять-букв", config.Password));
  std::string expected = before;
  // The search includes the quotes, which is why 7 characters are replaced for a password of 5.
  // The hash is taken from the new file because it cannot be known beforehand; everything around
  // it must be unchanged to the byte.
  expected.replace(expected.find("\"qoltz\""), 7, "\"" + config.Password + "\"");
  EXPECT_EQ(expected, after);  // the second factor's keys stay
  EXPECT_TRUE(app.access.PasswordMatches("десять-букв"));
  EXPECT_FALSE(app.access.PasswordMatches("qoltz"));
}

}  // namespace
}  // namespace tunlark::server
