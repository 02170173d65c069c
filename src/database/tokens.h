#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::database {

// An API token as tunlark.db keeps it: never the token, only its SHA-256.
// Times are Unix seconds.
struct ApiToken {
  int64_t ID = 0;
  std::string Name;
  int64_t CreatedAt = 0;
  std::optional<int64_t> LastUsedAt;
  std::optional<int64_t> ExpiresAt;
};

// Enters a token by the SHA-256 (hex) of its text; answers its record.
Result<ApiToken> CreateApiToken(SideStore& store, std::string_view name, std::string_view hash,
                                int64_t now, std::optional<int64_t> expires_at);
// Every token, oldest first.
Result<std::vector<ApiToken>> ListApiTokens(SideStore& store);
// False when there was no such token.
Result<bool> RevokeApiToken(SideStore& store, int64_t id);
// True when `hash` names a token that has not expired at `now`; its last use
// is then moved to `now` when the one stored is a minute old or more.
Result<bool> UseApiToken(SideStore& store, std::string_view hash, int64_t now);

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
