/*
 * Checks the notification path from client readings to posted messages, and the audit log of
 * administrator actions. Tracker tests feed hand-written times and counters, so no real clock
 * takes part. The limiter, notifier and audit tests share one fixture line that opens a database
 * file in a temporary folder. The notifier posts into a mutex-guarded list instead of the network,
 * and tests wait for it to fall idle before they read the list. Audit tests send requests straight
 * into the router with a chosen address, then compare the stored rows with what was sent.
 */
#include "server/notify.h"

#include <gtest/gtest.h>

#include <mutex>

#include "database/audit.h"
#include "database/notify.h"
#include "handler_fixture.h"
#include "platform/crypto.h"
#include "server/audit.h"
#include "server/handlers.h"
#include "server/routes.h"

namespace tunlark::server {
namespace {

TEST(WebhookSignature, IsTheHmacSha256OfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
            platform::HmacSha256Hex("Jefe", "what do ya want for nothing?"));
  // The digest is the same as above, so a failure here alone points to the "sha256=" prefix or to
  // the order of key and body.
  EXPECT_EQ("sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
            WebhookSignature("Jefe", "what do ya want for nothing?"));
}

// One pass of the tracker over one client.
struct Pass {
  // All times are in seconds. The handshake is the time of the client's latest one, 0 for none so
  // far, and received is a running byte counter, not the amount since the last pass.
  int64_t now, handshake, received;
  const char* change;  // "", "connected" or "disconnected"
};

// Feeds all passes to one tracker in order, so each expectation depends on the state that the
// earlier rows left behind. Rows can't be reordered or dropped without changing the later ones.
void Replay(PresenceTracker& tracker, const std::vector<Pass>& passes, const char* label) {
  for (const auto& pass : passes) {
    auto changes = tracker.Observe({{"c1", pass.handshake, pass.received}}, pass.now);
    std::string got;
    // The words are joined without a separator. With one client a right pass gives "" or a single
    // word, and two changes in the same pass would give a joined word that matches no row.
    for (const auto& change : changes) got += change.connected ? "connected" : "disconnected";
    EXPECT_EQ(pass.change, got) << label << " at " << pass.now;
  }
}

TEST(PresenceTracker, TwoRekeysMakeNoPairAndALeavingMakesOne) {
  // With a limit of 200 s the handshakes at 1004, 1124 and 1244, 120 s apart, keep the client
  // present without a second message. At 1500 the last handshake is 256 s old and the counter has
  // stood at 15000 since the pass at 1245, so the client has left.
  PresenceTracker tracker(200);
  Replay(tracker,
         {
             {1000, 0, 0, ""},                // first sight: never connected
             {1005, 1004, 148, "connected"},  // a new handshake
             {1100, 1004, 9000, ""},
             {1125, 1124, 12000, ""},  // rekey
             {1245, 1244, 15000, ""},  // rekey
             {1300, 1244, 15000, ""},  // gone: nothing more comes
             {1443, 1244, 15000, ""},  // 199 s after the last sign of life
             {1500, 1244, 15000, "disconnected"},
             {1600, 1244, 15000, ""},           // said once
             {1700, 1690, 15148, "connected"},  // back with a new handshake
         },
         "session");
}

TEST(PresenceTracker, StalenessBoundary) {
  // Handshake at 1000 and nothing after: 179 s and stale_after - 1 keep the
  // client, stale_after (180 s and the margin) ends it.
  const int64_t stale = PresenceTracker::kStaleAfter;
  // Keeps the rows below in time order: with a limit above 180 the fourth row is at 1180 or later,
  // after the one at 1179. A limit of 179 or less would also make that row's "" wrong.
  ASSERT_GT(stale, 180);
  // The default limit has to equal kStaleAfter, because the last two rows are computed from that
  // constant.
  PresenceTracker tracker;
  Replay(tracker,
         {{990, 0, 0, ""},
          {1000, 1000, 100, "connected"},
          {1179, 1000, 100, ""},
          {1000 + stale - 1, 1000, 100, ""},
          {1000 + stale, 1000, 100, "disconnected"}},
         "boundary");
}

TEST(PresenceTracker, TrafficKeepsAClientAndAnOldHandshakeDoesNotBringItBack) {
  // With a limit of 30 s the handshake at 1000 is too old by 1050, but the counter rose from 500
  // to 900, which counts as life. By 1081 it has stood still for 31 s. At 1300 the counter falls
  // to 100: that is a change too, yet only a handshake newer than the known one brings the client
  // back, as at 1305.
  PresenceTracker tracker(30);
  Replay(tracker,
         {{1000, 1000, 0, ""},  // first sight, online: noted only
          {1025, 1000, 500, ""},
          {1050, 1000, 900, ""},  // 50 s after the handshake, but bytes came
          {1081, 1000, 900, "disconnected"},
          {1200, 1000, 900, ""},  // the same old handshake
          {1300, 1000, 100, ""},  // counters restarted: still no handshake
          {1305, 1302, 200, "connected"}},
         "traffic");
  // At the first pass a client long after its handshake is offline without
  // a message.
  PresenceTracker fresh(30);
  // The handshake is 4000 s old at the first pass. The second pass shows that the client isn't
  // reported as leaving afterwards either.
  Replay(fresh, {{5000, 1000, 900, ""}, {5005, 1000, 900, ""}}, "old");
}

TEST(PresenceTracker, AClientThatAppearsLaterAndShakesHandsAtOnceConnects) {
  PresenceTracker tracker(30);
  // The empty pass uses up the silent first look. A client that shows up in a later pass with a
  // fresh handshake, here 1003 seen at 1005, is then reported, while one already online in the
  // very first pass is only noted.
  EXPECT_TRUE(tracker.Observe({}, 1000).empty());
  auto changes = tracker.Observe({{"new", 1003, 148}}, 1005);
  ASSERT_EQ(1u, changes.size());
  EXPECT_TRUE(changes[0].connected);
}

// Gives the derived fixtures a store of their own in the temporary folder of the base class, whose
// constructor has run by then, so dir is ready for use.
class NotifyStoreTest : public testing::HandlerTest {
 protected:
  NotifyStoreTest() { app.side = std::move(*database::SideStore::Open(dir.path() / "tunlark.db")); }
};

TEST_F(NotifyStoreTest, WarningsGoOutOncePerDayPerClientAndKind) {
  // The window is a rolling 86400 s, not a calendar day: t is 08:00 UTC, so t + 86399 already
  // falls on the next date and is still refused. Refused calls don't extend the window, or t +
  // 86400 would be refused as well. That allowed call sets a new mark, which the second limiter
  // meets one second later.
  WarningLimiter limiter(*app.side);
  const int64_t t = 1'800'000'000;
  EXPECT_TRUE(limiter.Allow("quota_80", "c1", t));
  EXPECT_FALSE(limiter.Allow("quota_80", "c1", t + 1));
  EXPECT_FALSE(limiter.Allow("quota_80", "c1", t + 86399));
  EXPECT_TRUE(limiter.Allow("quota_100", "c1", t + 1));
  EXPECT_TRUE(limiter.Allow("quota_80", "c2", t + 1));
  EXPECT_TRUE(limiter.Allow("quota_80", "c1", t + 86400));
  // The marks outlive the limiter: a restart does not send again.
  EXPECT_FALSE(WarningLimiter(*app.side).Allow("quota_80", "c1", t + 86401));
}

// What the sender posted.
struct Posts {
  // Guards the list and the failure counter. The post callback takes it for every post, so a test
  // must not hold it while it waits for the notifier.
  std::mutex mutex;
  std::vector<platform::HttpPost> list;
  int fail_first = 0;  // this many posts answer 500
};

class NotifierTest : public NotifyStoreTest {
 protected:
  NotifierTest() {
    // The callback captures the fixture, so a notifier must not outlive it. Each test keeps its
    // notifier in a local variable, which goes before the fixture does.
    host.http_post = [this](const platform::HttpPost& post) -> Result<int> {
      std::lock_guard lock(posts.mutex);
      posts.list.push_back(post);
      // Compares the value before the decrement: with 5, the first five posts get 500 and the
      // sixth gets 200. After that the counter runs below zero and the answer stays 200.
      return posts.fail_first-- > 0 ? 500 : 200;
    };
  }

  // The Telegram base address is a loopback one and serves only to check how the URL is built, as
  // the fake callback takes every post. Both tests create their channels before they call this.
  std::unique_ptr<Notifier> Start() {
    database::NotifySettings settings;
    settings.telegram_api = "http://127.0.0.1:9/tg";
    return std::make_unique<Notifier>(
        host, *app.side, settings,
        Notifier::Timing{std::chrono::seconds(1), std::chrono::milliseconds(1)});
  }

  // Target and secret depend on the kind: URL and signing key for a webhook, chat id and bot token
  // for Telegram.
  database::NotifyChannel Channel(std::string kind, std::string target, std::string secret,
                                  std::set<std::string> events) {
    // The fields are set by position, so this list must follow the order of the struct's members.
    database::NotifyChannel channel{
        0, std::move(kind), "ops", std::move(target), std::move(secret), std::move(events), true,
        1};
    return *database::CreateNotifyChannel(*app.side, channel);
  }

  Posts posts;
};

TEST_F(NotifierTest, WebhooksAreSignedAndTelegramGoesToItsBot) {
  Channel("webhook", "https://hooks.example/in", "s3cret", {"connected", "restore"});
  Channel("telegram", "-100200", "123456:ABCDEFGHIJKLMNOPQRSTUVWXYZ", {"restore"});
  auto notifier = Start();
  // Only the webhook wants "connected", nobody wants "disconnected", and both want "restore": 1 +
  // 0 + 2 makes the three posts expected below.
  notifier->Emit(NotifyEvent{"connected", 1'800'000'000, "office", "phone", {{"endpoint", "x"}}});
  notifier->Emit(NotifyEvent{"disconnected", 1'800'000'000, "office", "phone", {}});  // unwanted
  notifier->Emit(NotifyEvent{"restore", 1'800'000'000, "", "", {}});
  ASSERT_TRUE(notifier->WaitIdle(std::chrono::seconds(5)));
  // Declared after the notifier, so the mutex is free again before the notifier is destroyed.
  std::lock_guard lock(posts.mutex);
  ASSERT_EQ(3u, posts.list.size());
  const auto& hook = posts.list[0];
  EXPECT_EQ("https://hooks.example/in", hook.url);
  auto body = database::Json::parse(hook.body);
  EXPECT_EQ("connected", body["event"]);
  EXPECT_EQ("office", body["server"]);
  EXPECT_EQ("phone", body["client"]);
  EXPECT_EQ("x", body["details"]["endpoint"]);
  // The timestamp is 08:00 UTC on that day. Only the date is compared, not the hour or the zone
  // suffix.
  EXPECT_TRUE(body["time"].get<std::string>().starts_with("2027-01-15T"));
  // Stays false when the header is missing, so an unsigned post fails too. The signature is
  // computed again over the body exactly as posted, because parsing and writing the JSON again
  // could change its bytes.
  bool signed_right = false;
  for (const auto& [name, value] : hook.headers) {
    if (name == "X-Tunlark-Signature")
      signed_right = value == WebhookSignature("s3cret", hook.body);
  }
  EXPECT_TRUE(signed_right);
  // The two "restore" posts may come in either order, so the Telegram one is found by its path
  // instead of its index.
  const auto& bot =
      posts.list[1].url.find("/bot") != std::string::npos ? posts.list[1] : posts.list[2];
  EXPECT_EQ("http://127.0.0.1:9/tg/bot123456:ABCDEFGHIJKLMNOPQRSTUVWXYZ/sendMessage", bot.url);
  auto message = database::Json::parse(bot.body);
  EXPECT_EQ("-100200", message["chat_id"]);
  EXPECT_TRUE(message["text"].get<std::string>().starts_with("♻️ Восстановлена"))
      << bot.body;
  // Two webhook posts and one Telegram post add up to the three in the list.
  EXPECT_EQ(2u, notifier->Figures()["webhook"].sent);
  EXPECT_EQ(1u, notifier->Figures()["telegram"].sent);
}

TEST_F(NotifierTest, AFailingReceiverGetsThreeTriesAndThenCountsAsFailed) {
  Channel("webhook", "https://hooks.example/in", "s", {"restore"});
  // The first event uses up three of the five failures and is given up; the second meets the other
  // two and gets through on its third try. That makes 3 + 3 = 6 posts in all.
  posts.fail_first = 5;  // three for the first event, two for the second
  auto notifier = Start();
  notifier->Emit(NotifyEvent{"restore", 1, "", "", {}});
  ASSERT_TRUE(notifier->WaitIdle(std::chrono::seconds(5)));
  // Three refused tries count as one failed event, not as three.
  EXPECT_EQ(1u, notifier->Figures()["webhook"].failed);
  {
    // The inner block frees the mutex before the next event. Held any longer, it would block the
    // callback and WaitIdle could not succeed.
    std::lock_guard lock(posts.mutex);
    EXPECT_EQ(3u, posts.list.size());
  }
  // The second event meets two more failures, then success.
  notifier->Emit(NotifyEvent{"restore", 1, "", "", {}});
  ASSERT_TRUE(notifier->WaitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(1u, notifier->Figures()["webhook"].sent);
  std::lock_guard lock(posts.mutex);
  EXPECT_EQ(6u, posts.list.size());
}

class AuditTest : public NotifyStoreTest {
 protected:
  // The names given to c1 and c2 come back as object names in the audit rows. The routes are set
  // up last, on an app that already has its user, password and clients.
  AuditTest() {
    app.SetUsername("admin");
    app.access.Reset({"Passw0rd-very-secret", {}});
    testing::Records(app.database).Clients.SetPresent();
    AddClient("c1", "phone");
    AddClient("c2", "laptop");
    SetupRoutes(app, router);
  }

  // Calls the router without a socket, so the remote address is set by hand. It is the one that
  // the audit row must show.
  httplib::Response Send(httplib::Request req, const std::string& address) {
    req.remote_addr = address;
    httplib::Response res;
    router.Dispatch(req, res);
    return res;
  }

  // Creates a new session on every call, for the address given. The tests pass the same address
  // here and to Send.
  httplib::Request AsSession(httplib::Request req, const std::string& address) {
    req.set_header("Cookie", "auth=" + app.sessions.Create(address, app.host.Clock().Wall()));
    return req;
  }

  // An empty object means no filter. The rows come newest first.
  std::vector<database::AuditEntry> Entries(const std::string& object = "") {
    database::AuditQuery query;
    query.object_id = object;
    return *database::ListAudit(*app.side, query);
  }

  Router router;
};

TEST_F(AuditTest, SessionsAndTokensAreRecordedWithTheirAddressesAndNoSecret) {
  // A token, made by the session.
  auto made = Send(AsSession(Post("/api/tokens/create", {{"name", "monitoring"}}), "198.51.100.7"),
                   "198.51.100.7");
  const std::string token = Parse(made)["token"].get<std::string>();
  // A webhook, whose signing secret is shown once.
  auto hook =
      Send(AsSession(Post("/api/notify/channel/create",
                          {{"kind", "webhook"}, {"name", "ops"}, {"url", "https://h.example/x"}}),
                     "198.51.100.7"),
           "198.51.100.7");
  const std::string secret = Parse(hook)["secret"].get<std::string>();
  // An empty string is found at position 0 of any text, so an empty secret would make the search
  // for leaks below fail for the wrong reason.
  ASSERT_FALSE(secret.empty());
  auto bot = Send(AsSession(Post("/api/notify/channel/create",
                                 {{"kind", "telegram"},
                                  {"name", "bot"},
                                  {"chat_id", "12345"},
                                  {"bot_token", "123456:BOTKEYBOTKEYBOTKEYBOTKEY"}}),
                            "198.51.100.7"),
                  "198.51.100.7");
  EXPECT_EQ(200, bot.status) << bot.body;
  // The reply must not echo the bot token, whereas the webhook's signing secret, which the server
  // makes itself, is in its reply.
  EXPECT_EQ(std::string::npos, bot.body.find("BOTKEY"));

  // The session switches a client off; the token deletes another.
  EXPECT_EQ(200, Send(AsSession(Post("/api/client/toggle", {{"id", "c1"}}), "198.51.100.7"),
                      "198.51.100.7")
                     .status);
  // Sent from another address than the one that made the token, so the row proves that the address
  // is taken from the request itself.
  auto by_token = Post("/api/client/delete", {{"id", "c2"}});
  by_token.set_header("Authorization", "Bearer " + token);
  EXPECT_EQ(200, Send(by_token, "203.0.113.9").status);
  // Reads are not actions; a request without a session is not recorded.
  EXPECT_EQ(200, Send(AsSession(Get("/api/clients"), "198.51.100.7"), "198.51.100.7").status);
  EXPECT_EQ(401, Send(Post("/api/client/toggle", {{"id", "c1"}}), "192.0.2.50").status);

  // From newest to oldest: client deleted, client toggled, Telegram channel, webhook channel,
  // token. The client list and the refused toggle leave no row.
  auto all = Entries();
  ASSERT_EQ(5u, all.size());
  const auto& deleted = all[0];  // newest first
  EXPECT_EQ("monitoring", deleted.Actor);
  EXPECT_EQ("token", deleted.ActorKind);
  EXPECT_EQ("203.0.113.9", deleted.Address);
  EXPECT_EQ("/api/client/delete", deleted.Route);
  EXPECT_EQ("client", deleted.ObjectKind);
  EXPECT_EQ("c2", deleted.ObjectID);
  // The client is gone by now, so its name has to be stored in the row and can't be looked up when
  // the log is read.
  EXPECT_EQ("laptop", deleted.ObjectName);
  EXPECT_EQ(200, deleted.Status);
  const auto& toggled = all[1];
  EXPECT_EQ("admin", toggled.Actor);
  EXPECT_EQ("session", toggled.ActorKind);
  EXPECT_EQ("198.51.100.7", toggled.Address);
  EXPECT_EQ("phone", toggled.ObjectName);
  EXPECT_EQ("channel", all[3].ObjectKind);
  EXPECT_EQ("ops", all[3].ObjectName);
  EXPECT_EQ("token", all[4].ObjectKind);
  EXPECT_EQ("monitoring", all[4].ObjectName);

  // Filtered by object, and paged.
  auto about_c1 = Entries("c1");
  ASSERT_EQ(1u, about_c1.size());
  EXPECT_EQ("/api/client/toggle", about_c1[0].Route);
  // The "before" bound is exclusive: starting from the ID of all[1], a limit of 2 gives all[2] and
  // all[3] and leaves all[4] for the next page.
  auto page = Parse(
      Send(AsSession(Get("/api/audit?limit=2&before=" + std::to_string(all[1].ID)), "198.51.100.7"),
           "198.51.100.7"));
  ASSERT_EQ(2u, page.size());
  EXPECT_EQ(all[2].ID, page[0]["id"]);

  // No secret in any row, nor in the channel list.
  std::string rows;
  // The line break keeps the end of one row and the start of the next from forming a match
  // together.
  for (const auto& e : all) {
    rows += e.Actor + e.ActorKind + e.Address + e.Method + e.Route + e.ObjectKind + e.ObjectID +
            e.ObjectName + "\n";
  }
  auto list = Send(AsSession(Get("/api/notify/channels"), "198.51.100.7"), "198.51.100.7");
  for (const std::string& hidden :
       {token, secret, std::string("BOTKEY"), std::string("Passw0rd"), std::string("PRIV-")}) {
    EXPECT_EQ(std::string::npos, rows.find(hidden)) << hidden;
    EXPECT_EQ(std::string::npos, list.body.find(hidden)) << hidden;
  }
  auto channels = Parse(list)["channels"];
  ASSERT_EQ(2u, channels.size());
  EXPECT_EQ("https://h.example/x", channels[0]["url"]);
  EXPECT_EQ("12345", channels[1]["chat_id"]);
  EXPECT_FALSE(channels[0].contains("secret"));
}

TEST_F(AuditTest, ChannelFieldsAreCheckedStrictly) {
  // Each row spoils one field, and the expected message names that field. A single unknown event
  // rejects the whole list, even beside a known one.
  struct {
    httplib::Params fields;
    const char* message;
  } cases[] = {
      {{{"kind", "sms"}, {"name", "x"}}, "Kind must be webhook or telegram"},
      {{{"kind", "webhook"}, {"name", "x"}, {"url", "ftp://h/x"}},
       "URL must be an http:// or https:// address"},
      {{{"kind", "webhook"}, {"name", "x"}, {"url", "https://user:pw@h/x"}},
       "URL must be an http:// or https:// address"},
      {{{"kind", "webhook"}, {"name", "x"}, {"url", "https://h/x y"}},
       "URL must be an http:// or https:// address"},
      {{{"kind", "webhook"}, {"name", "x\n"}, {"url", "https://h/"}}, "Invalid channel name"},
      {{{"kind", "webhook"}, {"name", "x"}, {"url", "https://h/"}, {"events", "connected,boom"}},
       "Unknown event"},
      {{{"kind", "telegram"},
        {"name", "x"},
        {"chat_id", "12; rm"},
        {"bot_token", "1:AAAAAAAAAAAAAAAAAAAAAA"}},
       "Invalid chat id"},
      {{{"kind", "telegram"}, {"name", "x"}, {"chat_id", "1"}, {"bot_token", "1:short"}},
       "Invalid bot token"},
  };
  for (const auto& c : cases) {
    // The message is passed twice: as the expected error and as the label that tells the rows
    // apart in a failure.
    ExpectError(Send(AsSession(Post("/api/notify/channel/create", c.fields), "198.51.100.7"),
                     "198.51.100.7"),
                400, c.message, c.message);
  }
  // No rejected request may leave a channel behind.
  EXPECT_TRUE(database::ListNotifyChannels(*app.side)->empty());
}

}  // namespace
}  // namespace tunlark::server
