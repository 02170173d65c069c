/*
 * Exercises API bearer tokens and one-time share links against real routes and a side store in a
 * temporary directory. Requests go two ways: Call runs one handler directly, while Dispatch sends
 * a request through the router, where the bearer header is judged. Both work on the same app, so a
 * token or link made through a handler is what a later dispatched request finds in app.side. Tests
 * that need exact times skip the handlers and pass Unix seconds straight to the store functions,
 * and others reset app.side to see how requests are answered without a store.
 */
#include "database/tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "platform/crypto.h"
#include "server/auth_tokens.h"
#include "server/handlers.h"
#include "server/routes.h"

namespace tunlark::server {
namespace {

class TokenTest : public testing::HandlerTest {
 protected:
  // The store lives at a fixed path inside the test's directory, so a test can drop app.side and
  // open the same file again with its rows still there.
  TokenTest() {
    app.side = std::move(*database::SideStore::Open(dir.path() / "tunlark.db"));
    testing::Records(app.database).Clients.SetPresent();
    SetupRoutes(app, router);
  }

  // The request is taken by value, so the header is added to a copy. An empty bearer adds no
  // Authorization header at all, which is how the share link tests act as a visitor without a
  // login.
  httplib::Response Dispatch(httplib::Request req, const std::string& bearer = "") {
    if (!bearer.empty()) req.set_header("Authorization", "Bearer " + bearer);
    httplib::Response res;
    router.Dispatch(req, res);
    return res;
  }

  // Sends all three fields even when they are empty: empty days give a token without expiry, and
  // an empty kind gives a full one. The reply is where a test gets the token text, since the list
  // of tokens does not contain it.
  std::string Create(const std::string& name, const std::string& days = "",
                     const std::string& kind = "") {
    auto res =
        Call(HandleCreateToken,
             Post("/api/tokens/create", {{"name", name}, {"expires_days", days}, {"kind", kind}}));
    return Parse(res)["token"].get<std::string>();
  }

  Router router;
};

TEST_F(TokenTest, TokensOpenTheApiOnlyWhileTheyAreValid) {
  std::string token = Create("monitoring");
  EXPECT_TRUE(token.starts_with("tl_")) << token;
  // The prefix takes 3 characters and the secret part 43, together 46. The refused tokens below
  // are built around these lengths.
  EXPECT_EQ(46u, token.size());
  auto list = Parse(Call(HandleTokens, Get("/api/tokens")));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("monitoring", list[0]["name"]);
  EXPECT_TRUE(list[0]["last_used_at"].is_null());
  EXPECT_TRUE(list[0]["expires_at"].is_null());
  EXPECT_FALSE(list[0].contains("token"));

  EXPECT_EQ(200, Dispatch(Get("/api/clients"), token).status);
  EXPECT_EQ(200, Dispatch(Get("/api/stats"), token).status);
  // The two dispatched requests above went through the token check, which records the use; before
  // them this field was null.
  EXPECT_FALSE(Parse(Call(HandleTokens, Get("/api/tokens")))[0]["last_used_at"].is_null());

  // Each entry breaks one property of a token. The unknown one has the right prefix and the right
  // 46 characters, so it can be refused only because the store does not hold it.
  struct {
    std::string bearer;
    const char* why;
  } refused[] = {
      {"tl_" + std::string(43, 'A'), "unknown"},
      {"xx_" + token.substr(3), "wrong prefix"},
      {token.substr(3), "no prefix"},
      {token + "A", "too long"},
      {token.substr(0, 45), "too short"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(401, Dispatch(Get("/api/clients"), r.bearer).status) << r.why;
  // The scheme word is compared with its case, so "bearer" is refused although the token behind it
  // is valid.
  auto lower = Get("/api/clients");
  lower.set_header("Authorization", "bearer " + token);
  EXPECT_EQ(401, Dispatch(lower).status);

  // Pages and the management of the login itself want a session.
  EXPECT_EQ(303, Dispatch(Get("/"), token).status);
  // A token is no login: the page above answers with a redirect, while this path answers 401 even
  // though the token is valid for the API.
  EXPECT_EQ(401, Dispatch(Get("/favicon.ico"), token).status);
  for (const char* path : {"/api/tokens", "/api/tokens/create", "/api/tokens/revoke",
                           "/api/password/change", "/api/account", "/api/totp/setup",
                           "/api/totp/enable", "/api/totp/disable", "/api/totp/qr"}) {
    // The forms are empty on purpose. The create handler answers a missing name with 400, so a 401
    // there shows that the request was turned away before its fields were looked at.
    EXPECT_EQ(401, Dispatch(Post(path, {}), token).status) << path;
  }

  int64_t id = list[0]["id"].get<int64_t>();
  EXPECT_EQ(
      200,
      Call(HandleRevokeToken, Post("/api/tokens/revoke", {{"id", std::to_string(id)}})).status);
  // Revocation takes effect on the very next request, so a token's validity must not be remembered
  // between requests.
  EXPECT_EQ(401, Dispatch(Get("/api/clients"), token).status);
  // Revoking the same id again finds nothing and says so, instead of reporting a second success.
  ExpectError(Call(HandleRevokeToken, Post("/api/tokens/revoke", {{"id", std::to_string(id)}})),
              404, "Token not found");
}

// Works on the store with made-up times: the token is created at 1000 and expires at 5000, so no
// step depends on the real clock.
TEST_F(TokenTest, ExpiryAndLastUseOncePerMinute) {
  std::string hash = platform::Sha256Hex("tl_x");
  auto created = database::CreateApiToken(*app.side, "ci", hash, 1000, 5000);
  ASSERT_TRUE(created);
  auto last_use = [&] { return (*database::ListApiTokens(*app.side))[0].LastUsedAt; };
  EXPECT_TRUE(*database::UseApiToken(*app.side, hash, 1000));
  EXPECT_EQ(1000, last_use());
  // Only 59 s have passed since the recorded use at 1000, so the token is accepted but the time is
  // not written again. At 1060 a full 60 s have passed and the new time is stored. This spares the
  // store a write for every request.
  EXPECT_TRUE(*database::UseApiToken(*app.side, hash, 1059));
  EXPECT_EQ(1000, last_use());
  EXPECT_TRUE(*database::UseApiToken(*app.side, hash, 1060));
  EXPECT_EQ(1060, last_use());
  EXPECT_TRUE(*database::UseApiToken(*app.side, hash, 4999));
  // The expiry moment itself is already too late: 4999 is accepted and 5000 is not.
  EXPECT_FALSE(*database::UseApiToken(*app.side, hash, 5000));

  std::string token = Create("short", "1");
  // Entry 0 is the "ci" token from above, so the new one is entry 1.
  EXPECT_FALSE(Parse(Call(HandleTokens, Get("/api/tokens")))[1]["expires_at"].is_null());
  EXPECT_TRUE(BearerTokenValid(app.side.get(), "Bearer " + token, std::time(nullptr)));
  // One day is 86400 s. The clock read here cannot be earlier than at creation, so adding a day
  // reaches the expiry even if both happen within the same second, and the expiry itself no longer
  // counts as valid.
  EXPECT_FALSE(BearerTokenValid(app.side.get(), "Bearer " + token, std::time(nullptr) + 86400));
  // 0 and 3651 lie just outside the accepted range on either side; the other two are not a
  // positive whole number.
  for (const char* days : {"0", "3651", "x", "-1"}) {
    ExpectError(Call(HandleCreateToken,
                     Post("/api/tokens/create", {{"name", "a"}, {"expires_days", days}})),
                400, "Expiry must be between 1 and 3650 days", days);
  }
  ExpectError(Call(HandleCreateToken, Post("/api/tokens/create", {{"name", ""}})), 400,
              "Missing required fields");
}

TEST_F(TokenTest, AReadOnlyTokenReadsWithoutPrivateKeys) {
  // Canned answers for the key commands, so that the client created with the full token near the
  // end needs no real wg program.
  runner.On({"wg", "genkey"}, testing::FakeRunner::Answer{"PRIV\n", std::nullopt});
  runner.On({"wg", "pubkey"}, testing::FakeRunner::Answer{"PUB\n", std::nullopt});
  AddClient("c1", "phone");
  const std::string read = Create("grafana", "", "read");
  const std::string full = Create("deploy");
  // The list is in order of creation, so entry 0 is the read token and entry 1 the full one.
  auto list = Parse(Call(HandleTokens, Get("/api/tokens")));
  EXPECT_EQ("read", list[0]["kind"]);
  EXPECT_EQ("full", list[1]["kind"]) << "without the field a token is full";
  // The kind must match exactly: "Full" differs from an accepted value only by its case. An
  // unknown kind is an error and does not fall back to a default.
  for (const char* kind : {"readonly", "Full", "admin"}) {
    ExpectError(
        Call(HandleCreateToken, Post("/api/tokens/create", {{"name", "x"}, {"kind", kind}})), 400,
        "Kind must be full or read", kind);
  }

  // The lists: every field but the private keys.
  for (const char* path : {"/api/servers", "/api/clients", "/api/stats"}) {
    // The same request is made with both tokens. Once private_key is erased from the full answer,
    // the two must be equal, which proves that the read answer lacks that one field and has lost
    // nothing else.
    auto secret = Parse(Dispatch(Get(path), full));
    auto shown = Parse(Dispatch(Get(path), read));
    ASSERT_EQ(1u, shown.size()) << path;
    EXPECT_TRUE(secret[0].contains("private_key")) << path;
    EXPECT_FALSE(shown[0].contains("private_key")) << path;
    secret[0].erase("private_key");
    EXPECT_EQ(secret, shown) << path;
  }
  EXPECT_EQ(200, Dispatch(Get("/api/client/limits?id=c1"), read).status);
  // A configuration holds the client's private key.
  for (const char* path : {"/api/client/download?id=c1", "/api/client/qr?id=c1"}) {
    // The full token gets 200 on the same paths, so it is the token's kind that causes the 403.
    ExpectError(Dispatch(Get(path), read), 403, "Token is read-only", path);
    EXPECT_EQ(200, Dispatch(Get(path), full).status) << path;
  }
  // Nothing but GET and HEAD.
  const auto before = testing::Records(app.database);
  // Forgets the commands run so far. Anything found in calls after the loop would then come from a
  // request that should have been refused.
  runner.calls.clear();
  // The last path answered a GET with the read token above. Here it is a POST and is refused, so
  // the method decides and not the path.
  for (const char* path : {"/api/client/create", "/api/client/delete", "/api/server/toggle",
                           "/api/client/share", "/api/client/limits/update", "/api/servers"}) {
    ExpectError(Dispatch(Post(path, {{"server_id", "s1"}, {"name", "x"}, {"id", "c1"}}), read), 403,
                "Token is read-only", path);
  }
  EXPECT_EQ(before, testing::Records(app.database));
  EXPECT_TRUE(runner.calls.empty());
  // A creation form like the refused ones succeeds with the full token, so the refusals above were
  // not due to the form.
  EXPECT_EQ(
      200, Dispatch(Post("/api/client/create", {{"server_id", "s1"}, {"name", "x"}}), full).status);
  // A revoked read-only token reads nothing.
  EXPECT_EQ(200, Call(HandleRevokeToken, Post("/api/tokens/revoke",
                                              {{"id", std::to_string(list[0]["id"].get<int>())}}))
                     .status);
  EXPECT_EQ(401, Dispatch(Get("/api/clients"), read).status);
}

TEST_F(TokenTest, TokensMadeBeforeKindsStayFull) {
  // Created without a kind argument, then stripped of its column below, so the row holds nothing
  // that tells its kind.
  ASSERT_TRUE(database::CreateApiToken(*app.side, "old", platform::Sha256Hex("tl_old"), 1000,
                                       std::nullopt));
  // The store as version 3, the one before kinds, left it (the tables of
  // later versions are made anew where missing).
  ASSERT_TRUE(app.side->Transaction([](database::SideDb& db) {
    // Both changes are needed: the column must be gone, and the version must say 3, or the next
    // Open would not see a store that still has to be upgraded.
    return db.Exec("ALTER TABLE api_tokens DROP COLUMN kind; PRAGMA user_version = 3");
  }));
  // The old store is closed before the file is opened again, so that the upgrade runs in Open on a
  // file nobody else holds.
  app.side.reset();
  app.side = std::move(*database::SideStore::Open(dir.path() / "tunlark.db"));
  EXPECT_EQ(database::SideStoreSchemaVersion(), app.side->SchemaVersion());
  auto tokens = database::ListApiTokens(*app.side);
  ASSERT_TRUE(tokens && tokens->size() == 1u);
  EXPECT_EQ(database::TokenKind::kFull, (*tokens)[0].Kind);
  // A successful use yields the token's kind, so a caller learns from one call both that the token
  // is valid and what it may do.
  EXPECT_EQ(database::TokenKind::kFull,
            *database::UseApiToken(*app.side, platform::Sha256Hex("tl_old"), 1000));
}

TEST_F(TokenTest, WithoutTheStoreNoTokenWorks) {
  // The token is made while the store still exists, so it is the loss of the store that makes it
  // fail.
  std::string token = Create("monitoring");
  app.side.reset();
  EXPECT_EQ(401, Dispatch(Get("/api/clients"), token).status);
  // A null store is an accepted argument and means that no token is valid. The token handler, in
  // contrast, answers 503 so that its caller can tell a missing store from an empty list.
  EXPECT_FALSE(BearerTokenValid(nullptr, "Bearer " + token, std::time(nullptr)));
  ExpectError(Call(HandleTokens, Get("/api/tokens")), 503, "Token store is unavailable");
}

class ShareTest : public TokenTest {
 protected:
  // The space in the name matters: the download test expects it to become an underscore in the
  // file name.
  ShareTest() { AddClient("c1", "My Phone"); }

  // Makes a fresh link through the handler and checks its form: 7 characters of "/share/" and a
  // 22-character secret. Callers append "/config" or "/qr" to the returned path.
  std::string Share(const std::string& id = "c1") {
    auto reply = Parse(Call(HandleCreateShareLink, Post("/api/client/share", {{"id", id}})));
    std::string url = reply["url"].get<std::string>();
    EXPECT_TRUE(url.starts_with("/share/")) << url;
    EXPECT_EQ(7u + 22u, url.size()) << url;
    return url;
  }
};

TEST_F(ShareTest, ALinkGivesTheConfigurationOnceThenIsGone) {
  std::string url = Share();
  auto page = Dispatch(Get(url));
  EXPECT_EQ(200, page.status);
  EXPECT_EQ("no-store", page.get_header_value("Cache-Control"));
  EXPECT_NE(std::string::npos, page.body.find("Скачать конфигурацию"));
  EXPECT_EQ(200, Dispatch(Get(url)).status);  // looking does not use it up

  // Fetching the configuration is what uses the link up. From then on the page, the configuration
  // and the QR code all answer 410.
  auto file = Dispatch(Get(url + "/config"));
  EXPECT_EQ(200, file.status);
  EXPECT_EQ("application/x-wireguard-profile", file.get_header_value("Content-Type"));
  EXPECT_EQ("attachment; filename=My_Phone.conf", file.get_header_value("Content-Disposition"));
  EXPECT_NE(std::string::npos, file.body.find("PrivateKey = PRIV-c1"));
  for (const char* tail : {"", "/config", "/qr"}) {
    auto gone = Dispatch(Get(url + tail));
    EXPECT_EQ(410, gone.status) << tail;
    EXPECT_NE(std::string::npos, gone.body.find("Ссылка больше не действует")) << tail;
  }

  // A second link is needed because the first is spent. The QR code carries the configuration too,
  // so fetching it also uses the link up.
  std::string qr = Share();
  auto png = Dispatch(Get(qr + "/qr"));
  EXPECT_EQ(200, png.status);
  EXPECT_EQ("image/png", png.get_header_value("Content-Type"));
  EXPECT_EQ(410, Dispatch(Get(qr + "/config")).status);
}

TEST_F(ShareTest, ExpiredVoidedAndUnknownLinksAreGone) {
  // The store gets the hash of a secret the test knows, which lets it create a link with an expiry
  // long past. The secret has the usual 22 characters, so its form is not what gets it refused.
  std::string hash = platform::Sha256Hex("AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(database::CreateShareLink(*app.side, hash, "c1", 1000, 2000));
  EXPECT_EQ(410, Dispatch(Get("/share/AAAAAAAAAAAAAAAAAAAAAA")).status);
  // Malformed and unknown links get the same 410 as an expired one, so the status does not reveal
  // which case applies.
  for (const char* path : {"/share/", "/share/short", "/share/AAAAAAAAAAAAAAAAAAAAAB/x"}) {
    EXPECT_EQ(410, Dispatch(Get(path)).status) << path;
  }

  // Disabling the client voids its open links for good: no new link can be made meanwhile, and
  // enabling it again does not bring the old one back.
  std::string toggled = Share();
  EXPECT_EQ(200, Call(HandleToggleClient, Post("/api/client/toggle", {{"id", "c1"}})).status);
  EXPECT_EQ(410, Dispatch(Get(toggled)).status);
  ExpectError(Call(HandleCreateShareLink, Post("/api/client/share", {{"id", "c1"}})), 409,
              "Client is disabled");
  EXPECT_EQ(200, Call(HandleToggleClient, Post("/api/client/toggle", {{"id", "c1"}})).status);
  EXPECT_EQ(410, Dispatch(Get(toggled + "/config")).status);  // stays void when back on

  // The previous link is already void, so a new one is needed to show that deletion alone ends a
  // link.
  std::string deleted = Share();
  EXPECT_EQ(200, Call(HandleDeleteClient, Post("/api/client/delete", {{"id", "c1"}})).status);
  EXPECT_EQ(410, Dispatch(Get(deleted + "/config")).status);
  ExpectError(Call(HandleCreateShareLink, Post("/api/client/share", {{"id", "c1"}})), 404,
              "Client not found");
}

TEST_F(ShareTest, HeadNeverUsesALinkUp) {
  std::string url = Share();
  // "/config" is asked for twice, so the second HEAD would answer 410 if the first had used the
  // link up.
  for (const char* tail : {"", "/config", "/qr", "/config"}) {
    auto head = Get(url + tail);
    head.method = "HEAD";
    auto res = Dispatch(head);
    EXPECT_EQ(200, res.status) << tail;
    EXPECT_EQ("no-store", res.get_header_value("Cache-Control")) << tail;
  }
  // The GET still delivers the key after four HEAD requests, and only this one spends the link.
  auto file = Dispatch(Get(url + "/config"));
  EXPECT_EQ(200, file.status);
  EXPECT_NE(std::string::npos, file.body.find("PrivateKey = PRIV-c1"));
  auto head = Get(url + "/config");
  head.method = "HEAD";
  EXPECT_EQ(410, Dispatch(head).status) << "a used link is gone for HEAD too";
  EXPECT_EQ(410, Dispatch(Get(url + "/qr")).status);
}

TEST_F(ShareTest, WithoutTheStoreThereAreNoLinks) {
  std::string url = Share();
  app.side.reset();
  // Without a store nobody can tell whether the link is still good, so the answer is 503 and not
  // the 410 of a dead link.
  ExpectError(Dispatch(Get(url + "/config")), 503, "Share links are unavailable");
  ExpectError(Call(HandleCreateShareLink, Post("/api/client/share", {{"id", "c1"}})), 503,
              "Share links are unavailable");
}

}  // namespace
}  // namespace tunlark::server
