/*
 * Checks client limits through the handlers that set and list them, the pass that switches off
 * clients over a limit, and the toggle that refuses to switch such clients back on. Limits and
 * traffic totals sit in the side store, while the enabled flag is in the main records. The fixture
 * gives the host a clock that a test moves by hand; a typical test writes totals or moves the
 * clock, runs the pass, then looks at the records, the log and the toggle's answer. Time has to
 * advance in small steps, because a large jump is not followed until it has lasted a day.
 */
#include <gtest/gtest.h>

#include "database/client_limits.h"
#include "database/tokens.h"
#include "handler_fixture.h"
#include "platform/files.h"
#include "platform/time.h"
#include "records.h"
#include "server/lifecycle.h"

namespace tunlark::server {
namespace {

using testing::Records;

using database::Json;
using testing::FakeRunner;

// Compares whole lines, so a line with other text around the message does not count.
long Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}
// The text must be valid RFC 3339, since the parse result is used without a check.
int64_t At(const char* rfc3339) { return platform::ParseRFC3339(rfc3339)->seconds; }

class LifecycleTest : public testing::HandlerTest {
 protected:
  LifecycleTest() {
    auto side = database::SideStore::Open(host.paths.SideStoreFile());
    EXPECT_TRUE(side.has_value());
    app.side = std::move(*side);
    // The host holds a pointer to the fixture's clock, so each later SetUnix is seen by the
    // handlers and the pass without setting it again.
    host.clock = &clock;
    clock.SetUnix(At("2026-12-21T12:00:00Z"));
  }

  // Sends just the fields it is given, which lets a test tell an absent field from an empty one.
  httplib::Response Limits(const httplib::Params& fields) {
    return Call(HandleUpdateLimits, Post("/api/client/limits/update", fields));
  }

  // Stores absolute lifetime totals, not amounts to add. A quota is measured on the sum of both
  // directions since its starting point. The function returns void because ASSERT_TRUE leaves it
  // with a plain return.
  void SetLifetime(const std::string& id, int64_t rx, int64_t tx) {
    ASSERT_TRUE(app.side->Transaction([&](database::SideDb& db) -> Status {
      auto insert = db.Prepare(
          "INSERT OR REPLACE INTO traffic_totals (client_id, total_rx, total_tx) VALUES (?1, ?2, "
          "?3)");
      if (!insert) return Fail(insert.error());
      return insert->Bind(1, id).Bind(2, rx).Bind(3, tx).Run();
    }));
  }

  // The panel running until `until`, reading the limits clock every hour as
  // its passes do.
  void RunUntil(int64_t until) {
    // The last step is cut to land exactly on `until`: from 21 December 12:00 to 1 January 00:00
    // it takes 252 steps of an hour. A time that is not ahead of the clock leaves the clock alone.
    while (clock.Unix() < until) {
      clock.SetUnix(std::min(until, clock.Unix() + 3600));
      (void)LimitsNow(app);
    }
  }

  httplib::Response Toggle(const std::string& id) {
    return Call(HandleToggleClient, Post("/api/client/toggle", {{"id", id}}));
  }
};

TEST_F(LifecycleTest, UpdateSetsChangesAndClearsLimits) {
  AddClient("c1", "phone");
  // The expiry is converted to UTC: 21:00 at +03:00 comes back as 18:00Z.
  Json set = Parse(Limits({{"client_id", "c1"},
                           {"expires_at", "2027-01-31T21:00:00+03:00"},
                           {"quota_bytes", "5000"},
                           {"quota_period", "monthly"},
                           {"quota_reset_day", "10"}}));
  EXPECT_EQ(
      Json::parse(R"({"client_id":"c1","expires_at":"2027-01-31T18:00:00Z","quota_bytes":5000,)"
                  R"("quota_period":"monthly","quota_reset_day":10,"quota_used":0})"),
      set);
  // Fields not sent stay as they are; an empty one clears.
  Json cleared = Parse(Limits({{"client_id", "c1"}, {"expires_at", ""}}));
  EXPECT_EQ(nullptr, cleared["expires_at"]);
  EXPECT_EQ(5000, cleared["quota_bytes"]);
  // The list shows a client with the same object that its update answered.
  Json listed = Parse(Call(HandleLimits, Get("/api/client/limits")));
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(cleared, listed[0]);
  // Nothing left: the row goes.
  Parse(Limits({{"client_id", "c1"}, {"quota_bytes", ""}}));
  // The monthly period and reset day 10 were never cleared, yet they do not keep the row without
  // an expiry or a quota.
  EXPECT_EQ(Json::array(), Parse(Call(HandleLimits, Get("/api/client/limits"))));
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(LifecycleTest, UpdateErrorsChangeNothing) {
  AddClient("c1", "phone");
  // A stored quota of 100 gives the refused updates below something they could damage.
  Parse(Limits({{"client_id", "c1"}, {"quota_bytes", "100"}}));
  struct Case {
    httplib::Params fields;
    int status;
    const char* message;
  } cases[] = {
      {{{"client_id", "c9"}, {"quota_bytes", "1"}}, 404, "Client not found"},
      {{{"client_id", "c1"}, {"expires_at", "tomorrow"}},
       400,
       "Invalid expires_at: use RFC 3339, such as 2027-01-31T18:00:00Z"},
      {{{"client_id", "c1"}, {"quota_bytes", "-5"}},
       400,
       "Invalid quota_bytes: a whole number of bytes, 0 or empty for none"},
      {{{"client_id", "c1"}, {"quota_bytes", "1e9"}},
       400,
       "Invalid quota_bytes: a whole number of bytes, 0 or empty for none"},
      {{{"client_id", "c1"}, {"quota_period", "weekly"}},
       400,
       "quota_period must be total or monthly"},
      {{{"client_id", "c1"}, {"quota_reset_day", "32"}},
       400,
       "quota_reset_day must be a day of the month, 1 to 31"},
      {{{"client_id", "c1"}, {"quota_bytes", "7"}, {"quota_reset_day", "0"}},
       400,
       "quota_reset_day must be a day of the month, 1 to 31"},
  };
  for (const auto& c : cases) ExpectError(Limits(c.fields), c.status, c.message, c.message);
  Json listed = Parse(Call(HandleLimits, Get("/api/client/limits")));
  // The last case sent a good quota of 7 along with a bad reset day. Still finding 100 shows that
  // one bad field keeps the good ones from being stored.
  EXPECT_EQ(100, listed[0]["quota_bytes"]);
  EXPECT_EQ("total", listed[0]["quota_period"]);
}

TEST_F(LifecycleTest, ExpiredClientIsSwitchedOffByThePassAndStaysOff) {
  AddClient("c1", "phone");
  AddClient("c2", "laptop");
  Parse(Limits({{"client_id", "c1"}, {"expires_at", "2026-12-21T12:00:05Z"}}));

  RunLimitsPass(app);  // not yet
  EXPECT_TRUE(Records(app.database).Clients[0].Enabled);
  EXPECT_TRUE(runner.calls.empty());

  // The clock now stands exactly on the expiry second, and that already counts as expired.
  clock.SetUnix(clock.Unix() + 5);
  log.Clear();
  RunLimitsPass(app);
  EXPECT_FALSE(Records(app.database).Clients[0].Enabled);
  EXPECT_TRUE(Records(app.database).Clients[1].Enabled);
  // The peer is taken off the running interface by its public key, without restarting the
  // interface for the other clients.
  EXPECT_EQ((std::vector<std::string>{"wg", "set", "wg0", "peer", "PUB-c1", "remove"}),
            runner.calls.at(0).argv);
  // The pass also has to save, or the client would be enabled again after a restart.
  EXPECT_EQ(Records(app.database), Saved());
  EXPECT_EQ(1, Count(log.Lines(), "⏰ Клиент phone отключён: истёк срок действия"));

  // The toggle checks the expiry itself; otherwise the client would be on until the next pass.
  ExpectError(Toggle("c1"), 400,
              "Client has expired: clear its expiry or move it into the future first");
  EXPECT_FALSE(Records(app.database).Clients[0].Enabled);
  Parse(Limits({{"client_id", "c1"}, {"expires_at", "2027-06-01T00:00:00Z"}}));
  EXPECT_EQ(true, Parse(Toggle("c1"))["enabled"]);
  // Switching off is never refused.
  Parse(Limits({{"client_id", "c1"}, {"expires_at", "2020-01-01T00:00:00Z"}}));
  // The answer false shows that the client was still on: storing a past expiry does not switch it
  // off, that is left to the pass.
  EXPECT_EQ(false, Parse(Toggle("c1"))["enabled"]);
}

TEST_F(LifecycleTest, AClientSwitchedOffByItsLimitsLosesItsShareLinks) {
  AddClient("c1", "phone");
  AddClient("c2", "laptop");
  for (const char* id : {"c1", "c2"}) {
    // The links get an hour of real time and are looked up by real time below, so they cannot run
    // out by themselves while the fake clock moves.
    ASSERT_TRUE(database::CreateShareLink(*app.side, std::string("hash-") + id, id,
                                          std::time(nullptr), std::time(nullptr) + 3600));
  }
  Parse(Limits({{"client_id", "c1"}, {"expires_at", "2026-12-21T12:00:05Z"}}));
  clock.SetUnix(clock.Unix() + 5);
  RunLimitsPass(app);
  ASSERT_FALSE(Records(app.database).Clients[0].Enabled);
  EXPECT_EQ(std::nullopt, *database::ShareLinkClient(*app.side, "hash-c1", std::time(nullptr)));
  // The other client's link has to survive, so the removal must go by client.
  EXPECT_EQ("c2", *database::ShareLinkClient(*app.side, "hash-c2", std::time(nullptr)));
}

TEST_F(LifecycleTest, QuotaSwitchesOffAndARaisedAllowanceLetsTheClientOn) {
  AddClient("c1", "phone");
  // These 900 bytes were moved before the quota exists and become its starting point.
  SetLifetime("c1", 600, 300);
  Json set = Parse(Limits({{"client_id", "c1"}, {"quota_bytes", "1000"}}));
  EXPECT_EQ(0, set["quota_used"]) << "a new quota counts from when it is set";
  RunLimitsPass(app);
  EXPECT_TRUE(Records(app.database).Clients[0].Enabled);
  // The sum is 1899, which is 999 since the start: one byte under the quota, so the client stays
  // on.
  SetLifetime("c1", 1000, 899);
  RunLimitsPass(app);
  EXPECT_TRUE(Records(app.database).Clients[0].Enabled);

  // The sum of 1900 makes exactly 1000 used. Reaching the quota is enough, it need not be
  // exceeded.
  SetLifetime("c1", 1000, 900);
  log.Clear();
  RunLimitsPass(app);
  EXPECT_FALSE(Records(app.database).Clients[0].Enabled);
  EXPECT_EQ(1, Count(log.Lines(), "📦 Клиент phone отключён: исчерпан лимит трафика"));
  ExpectError(Toggle("c1"), 400,
              "Client has used up its data quota: raise the quota or wait for the next period");
  // The starting point stays at 900, so 1000 of the 2000 are used and the toggle is allowed again.
  Json raised = Parse(Limits({{"client_id", "c1"}, {"quota_bytes", "2000"}}));
  EXPECT_EQ(1000, raised["quota_used"]) << "raising the allowance keeps what was used";
  EXPECT_EQ(true, Parse(Toggle("c1"))["enabled"]);
}

TEST_F(LifecycleTest, MonthlyQuotaCountsFromItsSettingAndFreesTheClientInANewPeriod) {
  AddClient("c1", "phone");
  // The starting point is 10000 here; the 11000 set further down makes the full 1000 used.
  SetLifetime("c1", 5000, 5000);
  Json set = Parse(Limits({{"client_id", "c1"},
                           {"quota_bytes", "1000"},
                           {"quota_period", "monthly"},
                           {"quota_reset_day", "1"}}));
  EXPECT_EQ(0, set["quota_used"]);
  SetLifetime("c1", 5600, 5400);
  RunLimitsPass(app);
  EXPECT_FALSE(Records(app.database).Clients[0].Enabled);
  ExpectError(Toggle("c1"), 400,
              "Client has used up its data quota: raise the quota or wait for the next period");
  // Hourly steps are needed, since one leap of ten days might be taken for a clock jump.
  RunUntil(At("2027-01-01T00:00:00Z"));
  // The new period only permits switching on. The client was still off, and no pass has run since
  // the month changed, so the toggle works out the new period itself.
  EXPECT_EQ(true, Parse(Toggle("c1"))["enabled"]);
  RunLimitsPass(app);
  EXPECT_TRUE(Records(app.database).Clients[0].Enabled);
}

TEST_F(LifecycleTest, ClockThatJumpsAheadAndBackNeitherExpiresNorSkipsAReset) {
  AddClient("c1", "phone");
  AddClient("c2", "laptop");
  constexpr int64_t kDay = 86400;
  // An hour before the month ends, so that the boundary is passed while the clock is wrong. The
  // starting point of the quota is 500.
  clock.SetUnix(At("2026-12-31T23:00:00Z"));
  SetLifetime("c1", 500, 0);
  Parse(Limits({{"client_id", "c1"}, {"quota_bytes", "100000"}, {"quota_period", "monthly"}}));
  Parse(Limits({{"client_id", "c2"}, {"expires_at", "2027-06-01T00:00:00Z"}}));
  SetLifetime("c1", 800, 0);
  RunLimitsPass(app);
  log.Clear();

  // Both the end of the month and the expiry of c2 lie far behind this time, and neither may take
  // effect.
  clock.SetUnix(clock.Unix() + 1200 * kDay);
  RunLimitsPass(app);
  SetLifetime("c1", 1000, 0);
  clock.SetUnix(clock.Unix() + 5);
  RunLimitsPass(app);
  EXPECT_TRUE(Records(app.database).Clients[1].Enabled) << "no expiry for a jump";
  // 1000 minus the old starting point of 500. A reset caused by the jump would have given a
  // smaller number.
  EXPECT_EQ(500, Parse(Call(HandleLimits, Get("/api/client/limits")))[0]["quota_used"])
      << "the period stays";

  // Back, past the month's end that the real clock has passed meanwhile.
  clock.SetUnix(At("2027-01-01T00:10:00Z"));
  // This pass starts the new period at the total of 1000, so the 1100 set next counts as 100.
  RunLimitsPass(app);
  SetLifetime("c1", 1100, 0);
  RunLimitsPass(app);
  EXPECT_EQ(100, Parse(Call(HandleLimits, Get("/api/client/limits")))[0]["quota_used"])
      << "the new period began at the boundary";
  EXPECT_TRUE(Records(app.database).Clients[1].Enabled);
  // One line for the whole episode: the second pass at the wrong time and the return add none.
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_EQ(
      "🕰️  Системные часы сдвинулись вперёд на 1200 дн.: сроки и периоды лимитов идут по "
      "прежнему времени, пока новое не продержится сутки",
      log.Lines()[0]);

  // A clock that keeps its new time for a day is followed.
  clock.SetUnix(clock.Unix() + 400 * kDay);
  RunLimitsPass(app);
  EXPECT_TRUE(Records(app.database).Clients[1].Enabled);
  // The hourly readings keep the new time going for a full day, after which it is believed and the
  // June expiry takes effect.
  RunUntil(clock.Unix() + kDay);
  RunLimitsPass(app);
  EXPECT_FALSE(Records(app.database).Clients[1].Enabled);
}

TEST_F(LifecycleTest, ClientWithoutLimitsTogglesAsBefore) {
  AddClient("c1", "phone");
  app.side.reset();  // no store at all: nothing is known of limits
  EXPECT_EQ(false, Parse(Toggle("c1"))["enabled"]);
  EXPECT_EQ(true, Parse(Toggle("c1"))["enabled"]);
  ExpectError(Limits({{"client_id", "c1"}, {"quota_bytes", "1"}}), 503,
              "Client limits are unavailable: tunlark.db is not open");
}

// Every route that needs tunlark.db answers 503 while it is not open.
TEST_F(LifecycleTest, WithoutTheStoreEveryRouteThatNeedsItAnswers503) {
  // With a known client and a config file in place, neither can be the reason for a refusal.
  AddClient("c1", "phone");
  ASSERT_TRUE(platform::WriteFileAtomic(host.paths.ConfigFile(), "{}\n", 0600));
  app.side.reset();
  const struct {
    HandlerFn handler;
    httplib::Request req;
    const char* message;
  } cases[] = {
      {HandleBackup, Get("/api/backup"), "Backup is unavailable: tunlark.db is not open"},
      {HandleRestore, Post("/api/restore", {}), "Restore is unavailable: tunlark.db is not open"},
      {HandleLimits, Get("/api/client/limits"),
       "Client limits are unavailable: tunlark.db is not open"},
      {HandleUpdateClientSettings, Post("/api/client/settings/update", {{"id", "c1"}}),
       "Client settings are unavailable: tunlark.db is not open"},
      {HandlePolicies, Get("/api/policies"),
       "Access rules are unavailable: tunlark.db is not open"},
      {HandleNotifyChannels, Get("/api/notify/channels"), "Notification store is unavailable"},
      {HandleTokens, Get("/api/tokens"), "Token store is unavailable"},
      {HandleCreateShareLink, Post("/api/client/share", {{"id", "c1"}}),
       "Share links are unavailable"},
  };
  for (const auto& c : cases) ExpectError(Call(c.handler, c.req), 503, c.message, c.req.path);
}

}  // namespace
}  // namespace tunlark::server
