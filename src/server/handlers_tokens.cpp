/*
 * Lists, creates and revokes API tokens in the side store. Creation checks the form, gives the
 * store the SHA-256 hex of a fresh token and puts the token itself into that one reply; listings
 * are built from the stored record, which has no field for it here. Times are handled as Unix
 * seconds and sent as RFC 3339 text.
 */
#include "database/json.h"
#include "database/tokens.h"
#include "database/validation.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/audit.h"
#include "server/auth_tokens.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/store_reply.h"

namespace tunlark::server {
namespace {

// Compared with size(), so it counts bytes: a name in two-byte UTF-8 letters fits 50 of them.
constexpr size_t kMaxNameLength = 100;
// The 400 text in HandleCreateToken spells this number out, so the two must change together.
constexpr int64_t kMaxExpiryDays = 3650;

// An absent time is sent as null, so the key stays in the reply.
database::Json TimeOrNull(std::optional<int64_t> unix_seconds) {
  if (!unix_seconds) return nullptr;
  return platform::FormatRFC3339(platform::Time::FromUnix(*unix_seconds));
}

database::Json ToJson(const database::ApiToken& token) {
  return database::Json{{"id", token.ID},
                        {"name", token.Name},
                        {"created_at", TimeOrNull(token.CreatedAt)},
                        {"last_used_at", TimeOrNull(token.LastUsedAt)},
                        {"expires_at", TimeOrNull(token.ExpiresAt)},
                        {"kind", database::TokenKindName(token.Kind)}};
}

}  // namespace

void HandleTokens(App& app, const Request&, Response& res) {
  if (!app.side) return ErrorReply(res, 503, "Token store is unavailable");
  auto tokens = database::ListApiTokens(*app.side);
  if (!tokens) return StoreErrorReply(res, tokens.error(), "Failed to read tokens");
  auto list = database::Json::array();
  for (const auto& token : *tokens) list.push_back(ToJson(token));
  JsonReply(res, list);
}

void HandleCreateToken(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  std::string name = FormValue(req, "name");
  std::string days_text = FormValue(req, "expires_days");
  if (name.empty()) return ErrorReply(res, 400, "Missing required fields");
  if (name.size() > kMaxNameLength || database::HasControlCharacters(name)) {
    return ErrorReply(res, 400, "Invalid token name");
  }
  // Without the field a token is full, as every token was before kinds.
  std::string kind_text = FormValue(req, "kind");
  // An unknown kind yields an empty optional and a 400; only a missing or empty field falls back
  // to full.
  auto kind = kind_text.empty() ? database::TokenKind::kFull : database::ParseTokenKind(kind_text);
  if (!kind) return ErrorReply(res, 400, "Kind must be full or read");
  std::optional<int64_t> expires_at;
  const int64_t now = platform::UnixSeconds(app.host.Clock().Wall());
  if (!days_text.empty()) {
    auto days = platform::ParseInt64(days_text);
    if (!days || *days < 1 || *days > kMaxExpiryDays) {
      return ErrorReply(res, 400, "Expiry must be between 1 and 3650 days");
    }
    // 30 days adds 2592000 seconds. The cap checked above keeps the product at 315360000 or less;
    // an empty field leaves expires_at unset.
    expires_at = now + *days * 86400;
  }
  if (!app.side) return ErrorReply(res, 503, "Token store is unavailable");
  std::string token = NewApiToken();
  auto created =
      database::CreateApiToken(*app.side, name, platform::Sha256Hex(token), now, expires_at, *kind);
  if (!created) return StoreErrorReply(res, created.error(), "Failed to save token");
  NoteAuditObject("token", std::to_string(created->ID), created->Name);
  database::Json reply = ToJson(*created);
  reply["token"] = token;
  JsonReply(res, reply);
}

void HandleRevokeToken(App& app, const Request& req, Response& res) {
  if (!RequirePost(req, res)) return;
  auto id = platform::ParseInt64(FormValue(req, "id"));
  // Text that is not a number gets the same 404 as an id that matches no token.
  if (!id) return ErrorReply(res, 404, "Token not found");
  if (!app.side) return ErrorReply(res, 503, "Token store is unavailable");
  auto revoked = database::RevokeApiToken(*app.side, *id);
  if (!revoked) return StoreErrorReply(res, revoked.error(), "Failed to revoke token");
  // An error above means the store failed; false here means it worked but found nothing to revoke.
  if (!*revoked) return ErrorReply(res, 404, "Token not found");
  res.status = 200;
}

}  // namespace tunlark::server
