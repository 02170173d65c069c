/*
 * Makes API tokens and checks them by their SHA-256, which is what the store is asked for instead
 * of the token itself. The request overloads take the Authorization header and the wall clock and
 * end in the CheckBearerToken that takes a store, so its order of scheme, shape and lookup holds
 * for them too. BearerTokenName repeats the parsing because it looks up a name and has no use for
 * the time.
 */
#include "server/auth_tokens.h"

#include <algorithm>

#include "database/tokens.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/auth.h"
#include "server/http_util.h"

namespace tunlark::server {
namespace {

constexpr std::string_view kPrefix = "tl_";
// Base64url without padding turns 30 bytes into 40 characters and the last two into 3, hence 43; a
// whole token has 46.
constexpr size_t kTokenLength = 3 + 43;  // the prefix and 32 bytes in base64url

// Turns away malformed text before any hashing or lookup. The size test must come first: it makes
// begin() + 3 valid.
bool WellFormed(std::string_view token) {
  return token.size() == kTokenLength && token.starts_with(kPrefix) &&
         std::all_of(token.begin() + 3, token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

}  // namespace

std::string NewApiToken() {
  return std::string(kPrefix) + platform::Base64Url(platform::RandomBytes(32));
}

TokenCheck CheckBearerToken(database::SideStore* store, std::string_view authorization, int64_t now,
                            database::TokenKind* kind) {
  constexpr std::string_view kScheme = "Bearer ";
  if (store == nullptr || !authorization.starts_with(kScheme)) return TokenCheck::kInvalid;
  std::string_view token = authorization.substr(kScheme.size());
  if (!WellFormed(token)) return TokenCheck::kInvalid;
  auto valid = database::UseApiToken(*store, platform::Sha256Hex(token), now);
  // Two levels: an error means the lookup failed, an empty value that no token matched. Errors
  // other than kBusy count as an invalid token.
  if (!valid) {
    return valid.error().code == ErrorCode::kBusy ? TokenCheck::kBusy : TokenCheck::kInvalid;
  }
  if (!*valid) return TokenCheck::kInvalid;
  // Written on success alone, so a caller's default survives a refusal.
  if (kind != nullptr) *kind = **valid;
  return TokenCheck::kValid;
}

bool BearerTokenValid(database::SideStore* store, std::string_view authorization, int64_t now) {
  return CheckBearerToken(store, authorization, now) == TokenCheck::kValid;
}

TokenCheck CheckBearerToken(App& app, const httplib::Request& req, database::TokenKind* kind) {
  if (!req.has_header("Authorization")) return TokenCheck::kInvalid;
  return CheckBearerToken(app.side.get(), req.get_header_value("Authorization"),
                          platform::UnixSeconds(app.host.Clock().Wall()), kind);
}

bool BearerTokenValid(App& app, const httplib::Request& req) {
  return CheckBearerToken(app, req) == TokenCheck::kValid;
}

std::optional<std::string> BearerTokenName(App& app, const httplib::Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!app.side || !req.has_header("Authorization")) return std::nullopt;
  const std::string authorization = req.get_header_value("Authorization");
  if (!std::string_view(authorization).starts_with(kScheme)) return std::nullopt;
  std::string_view token = std::string_view(authorization).substr(kScheme.size());
  if (!WellFormed(token)) return std::nullopt;
  auto name = database::ApiTokenName(*app.side, platform::Sha256Hex(token));
  return name ? *name : std::nullopt;
}

bool ReadOnlyRequest(App& app, const httplib::Request& req) {
  // A session outranks the header: a logged-in request is not read-only whatever token it carries.
  if (!req.has_header("Authorization") || IsAuthenticated(app, req)) return false;
  auto kind = database::TokenKind::kReadOnly;
  // A busy store also gives true here, so doubt leads to fewer rights.
  return CheckBearerToken(app, req, &kind) != TokenCheck::kValid ||
         kind != database::TokenKind::kFull;
}

void ReadOnlyReply(httplib::Response& res) { ErrorReply(res, 403, "Token is read-only"); }

}  // namespace tunlark::server
