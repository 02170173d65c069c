/*
 * Creates links that hand out a client's configuration once, and answers the requests made with
 * them. The random token travels in the URL while the store is given its SHA-256 hex, so each
 * request hashes its token again and looks the link up by that hash. The bare link shows a page
 * and does not use the link up; /config and /qr build the whole body first and mark the link used
 * last, so a failed build does not cost the user the link.
 */
#include <optional>

#include "database/guard.h"
#include "database/helpers.h"
#include "database/json.h"
#include "database/tokens.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/time.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/qr.h"
#include "server/store_reply.h"
#include "wireguard/client.h"

namespace tunlark::server {
namespace {

constexpr int64_t kShareLifetimeSeconds = 24 * 3600;
// The token is made from 16 random bytes: 128 bits at 6 bits a character is 21.33, so 22
// characters without padding. Changing the byte count in HandleCreateShareLink means changing this
// too.
constexpr size_t kShareTokenLength = 22;  // 128 bits in base64url

bool WellFormedShareToken(std::string_view token) {
  return token.size() == kShareTokenLength &&
         token.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

// The link's token must not travel on to other sites or into caches.
void Private(Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

// Malformed, unknown and no longer usable links all get this same page and status, so the reply
// does not tell them apart.
void Gone(const Request& req, Response& res) {
  Private(res);
  ServeEmbeddedPage(req, res, "templates/share_gone.html", 410);
}

// Holds copies, not pointers, because the database guard ends when LookUpLink returns and the
// records may change after that.
struct Shared {
  database::Client client;
  database::Server server;
};

// The enabled client and its server that a usable link names; nothing when
// it names none, an error when the store could not be read.
Result<std::optional<Shared>> LookUpLink(App& app, std::string_view hash, int64_t now) {
  // Dereferences app.side unchecked; HandleShare answers 503 for a missing store before it gets
  // here.
  auto client_id = database::ShareLinkClient(*app.side, hash, now);
  if (!client_id) return Fail(client_id.error());
  if (!*client_id) return std::nullopt;
  database::DatabaseGuard db(app.database);
  const auto* client = database::FindClient(*db, **client_id);
  // The client is checked again at each use, so a link made earlier stops working once its client
  // is disabled or deleted.
  if (client == nullptr || !client->Enabled) return std::nullopt;
  const auto* server = database::FindServer(*db, client->ServerID);
  if (server == nullptr) return std::nullopt;
  return std::optional<Shared>(Shared{*client, *server});
}

// A link whose state cannot be read is not gone: the reply says to retry.
void Unreadable(Response& res, const Error& error) {
  Private(res);
  StoreErrorReply(res, error, "Failed to read share link");
}

// Hands out the configuration once: the link is used up only when the
// reply is ready, and only one request can use it. A HEAD (link scanners
// and previews send one) gets the headers a GET would get and leaves the
// link as it is.
void Deliver(App& app, std::string_view hash, int64_t now, bool as_qr, bool use_up,
             const Request& req, Response& res) {
  auto found = LookUpLink(app, hash, now);
  if (!found) return Unreadable(res, found.error());
  if (!*found) return Gone(req, res);
  const Shared& shared = **found;
  auto text = wireguard::GenerateClientConfig(app.host, shared.server, shared.client);
  if (!text) return ErrorReply(res, 500, "Failed to build configuration: " + text.error().message);
  std::string body = *text;
  if (as_qr) {
    auto png = QRCodePNG(*text, 256);
    if (!png) return ErrorReply(res, 500, "Failed to generate QR code");
    body = std::move(*png);
  }
  if (use_up) {
    // The lookup above reserved nothing, so another request may have used the link since. A false
    // result drops the finished body and answers with the gone page.
    auto used = database::UseShareLink(*app.side, hash, now);
    if (!used) return Unreadable(res, used.error());
    if (!*used) return Gone(req, res);
  }
  res.status = 200;
  Private(res);
  if (as_qr) {
    res.set_content(body, "image/png");
  } else {
    // The client's name goes into a header value and a file name, hence the sanitizing.
    std::string stem = database::SanitizeFilename(shared.client.Name);
    res.set_header("Content-Disposition", "attachment; filename=" + stem + ".conf");
    res.set_content(body, "application/x-wireguard-profile");
  }
}

}  // namespace

void HandleCreateShareLink(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string id = FormValue(req, "id");
  {
    // The guard lives only in this block, so the database is not held during the write to the side
    // store below.
    database::DatabaseGuard db(app.database);
    const auto* client = database::FindClient(*db, id);
    if (client == nullptr) return ErrorReply(res, 404, "Client not found");
    if (!client->Enabled) return ErrorReply(res, 409, "Client is disabled");
    if (client->PrivateKey.empty()) return ErrorReply(res, 409, kNoPrivateKey);
  }
  if (!app.side) return ErrorReply(res, 503, "Share links are unavailable");
  std::string token = platform::Base64Url(platform::RandomBytes(16));
  const int64_t now = platform::UnixSeconds(app.host.Clock().Wall());
  // The store gets the hash alone, so this reply is the only chance to show the URL.
  auto created = database::CreateShareLink(*app.side, platform::Sha256Hex(token), id, now,
                                           now + kShareLifetimeSeconds);
  if (!created) return StoreErrorReply(res, created.error(), "Failed to save share link");
  JsonReply(res, database::Json{{"url", "/share/" + token},
                                {"expires_at", platform::FormatRFC3339(platform::Time::FromUnix(
                                                   now + kShareLifetimeSeconds))}});
}

void HandleShare(App& app, const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    return ErrorReply(res, 405, "Method not allowed");
  }
  std::string_view rest(req.path);
  // Relies on the route passing only paths that start with "/share/"; remove_prefix beyond the end
  // of a shorter path is undefined.
  rest.remove_prefix(std::string_view("/share/").size());
  // For "/share/T/qr", rest is "T/qr", token is "T" and what is "/qr". Without a second slash,
  // find gives npos, token takes all of rest and what is empty. A lone trailing slash leaves what
  // as "/", which is answered as gone.
  std::string_view token = rest.substr(0, rest.find('/'));
  std::string_view what = token.size() < rest.size() ? rest.substr(token.size()) : "";
  if (!WellFormedShareToken(token) || (!what.empty() && what != "/config" && what != "/qr")) {
    return Gone(req, res);
  }
  if (!app.side) return ErrorReply(res, 503, "Share links are unavailable");
  std::string hash = platform::Sha256Hex(token);
  const int64_t now = platform::UnixSeconds(app.host.Clock().Wall());
  if (what.empty()) {
    auto found = LookUpLink(app, hash, now);
    if (!found) return Unreadable(res, found.error());
    if (!*found) return Gone(req, res);
    Private(res);
    return ServeEmbeddedPage(req, res, "templates/share.html");
  }
  Deliver(app, hash, now, what == "/qr", req.method == "GET", req, res);
}

// A failure is only logged and nothing is returned, so a caller cannot tell whether the links were
// voided.
void VoidShareLinks(App& app, std::string_view client_id) {
  if (!app.side) return;
  if (auto voided = database::VoidShareLinks(*app.side, client_id); !voided) {
    platform::Log(
        Labeled("⚠️  Не удалось отозвать ссылки клиента:",
                voided.error()));
  }
}

}  // namespace tunlark::server
