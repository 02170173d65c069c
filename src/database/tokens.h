#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::database {

// What a token may do: everything the API offers, or read (GET and HEAD)
// without seeing private keys.
enum class TokenKind { kFull, kReadOnly };

// "full" and "read", as tunlark.db and the API write them.
std::string_view TokenKindName(TokenKind kind);
std::optional<TokenKind> ParseTokenKind(std::string_view name);

// An API token as tunlark.db keeps it: never the token, only its SHA-256.
// Times are Unix seconds.
struct ApiToken {
  int64_t ID = 0;
  std::string Name;
  int64_t CreatedAt = 0;
  std::optional<int64_t> LastUsedAt;
  std::optional<int64_t> ExpiresAt;
  TokenKind Kind = TokenKind::kFull;
};

// Enters a token by the SHA-256 (hex) of its text; answers its record.
Result<ApiToken> CreateApiToken(SideStore& store, std::string_view name, std::string_view hash,
                                int64_t now, std::optional<int64_t> expires_at,
                                TokenKind kind = TokenKind::kFull);
// Every token, oldest first.
Result<std::vector<ApiToken>> ListApiTokens(SideStore& store);
// False when there was no such token.
Result<bool> RevokeApiToken(SideStore& store, int64_t id);
// The kind of the token that `hash` names when it has not expired at `now`
// (its last use is then moved to `now` when the one stored is a minute old
// or more); nothing for any other hash.
Result<std::optional<TokenKind>> UseApiToken(SideStore& store, std::string_view hash, int64_t now);

// The name of the token whose SHA-256 (hex) is `hash`, if there is one.
Result<std::optional<std::string>> ApiTokenName(SideStore& store, std::string_view hash);

// One-time share links of client configurations, by the SHA-256 (hex) of
// their token.
Status CreateShareLink(SideStore& store, std::string_view hash, std::string_view client_id,
                       int64_t now, int64_t expires_at);
// The client of a link that is unused and unexpired at `now`.
Result<std::optional<std::string>> ShareLinkClient(SideStore& store, std::string_view hash,
                                                   int64_t now);
// Marks the link used; false when it was not usable any more (used,
// expired or voided), also when another request used it first.
Result<bool> UseShareLink(SideStore& store, std::string_view hash, int64_t now);
// Removes every link of one client.
Status VoidShareLinks(SideStore& store, std::string_view client_id);

}  // namespace tunlark::database
