#include <gtest/gtest.h>

#include "database/password.h"
#include "handler_fixture.h"
#include "platform/files.h"
#include "server/auth_handlers.h"

namespace tunlark::server {
namespace {

const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class AccessTest : public testing::HandlerFixture {
 protected:
  AccessTest() {
    EXPECT_FALSE(database::LoadConfig(host.paths).error);
    app.config = *database::LoadConfig(host.paths).value;
    app.access.Reset({app.config.Password, {}});
  }

  void TurnOnSecondFactor(std::vector<std::string> recovery_hashes) {
    database::SecondFactor second{true, kSecret, std::move(recovery_hashes), ""};
    ASSERT_TRUE(database::WriteAccessSettings(host.paths, app.config.Password, second));
    app.access.Reset({app.config.Password, second});
  }

  std::string ConfigText() { return *platform::ReadFile(host.paths.ConfigFile()); }

  static httplib::Request WithCookie(httplib::Request req, const std::string& cookie) {
    req.set_header("Cookie", cookie);
    return req;
  }
};

class PasswordChange : public AccessTest {
 protected:
  httplib::Response Change(const std::string& current, const std::string& next,
                           const std::string& again) {
    auto req = Post(
        "/api/password/change",
        {{"current_password", current}, {"new_password", next}, {"new_password_confirm", again}});
    return Call(HandleChangePassword, WithCookie(req, "auth=" + mine_));
  }
  std::string mine_ = app.sessions.Create();
};

TEST_F(PasswordChange, RefusalsLeaveEverythingAsItWas) {
  const std::string before = ConfigText();
  app.sessions.Create();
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
  TurnOnSecondFactor({"aa", "bb"});
  const std::string before = ConfigText();
  std::string other = app.sessions.Create();
  auto res = Change("qoltz", "десять-букв", "десять-букв");
  EXPECT_EQ("{\"status\":\"ok\"}\n", Parse(res).dump() + "\n");
  EXPECT_FALSE(app.sessions.Valid(other));
  EXPECT_TRUE(app.sessions.Valid(mine_));
  EXPECT_FALSE(app.access.InitialPasswordInUse());

  std::string after = ConfigText();
  database::Config config;
  ASSERT_FALSE(database::ParseConfig(after, config));
  EXPECT_TRUE(config.Password.starts_with("$y$")) << config.Password;
  EXPECT_TRUE(database::VerifyPassword("десять-букв", config.Password));
  std::string expected = before;
  expected.replace(expected.find("\"qoltz\""), 7, "\"" + config.Password + "\"");
  EXPECT_EQ(expected, after);  // the second factor's keys stay
  EXPECT_TRUE(app.access.PasswordMatches("десять-букв"));
  EXPECT_FALSE(app.access.PasswordMatches("qoltz"));
}

}  // namespace
}  // namespace tunlark::server
