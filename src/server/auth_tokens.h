#pragma once

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sidestore.h"
#include "database/tokens.h"
#include "server/app.h"

namespace tunlark::server {

// "tl_" and the base64url text of 32 random bytes.
std::string NewApiToken();

enum class TokenCheck { kValid, kInvalid, kBusy };

// Whether `authorization` (an Authorization header's value) is "Bearer
// TOKEN" with a token of tunlark.db that has not expired at `now`; kBusy
// when the store is locked by another process and cannot tell. A valid
// token's kind goes to `kind` when it is given.
TokenCheck CheckBearerToken(database::SideStore* store, std::string_view authorization, int64_t now,
                            database::TokenKind* kind = nullptr);
// The same for a request, at the current time.
TokenCheck CheckBearerToken(App& app, const httplib::Request& req,
                            database::TokenKind* kind = nullptr);

// True when `authorization` (an Authorization header's value) is
// "Bearer TOKEN" with a token of tunlark.db that has not expired at `now`.
// Without the store no token is valid.
bool BearerTokenValid(database::SideStore* store, std::string_view authorization, int64_t now);

// The same for a request, at the current time.
bool BearerTokenValid(App& app, const httplib::Request& req);

// The name of the request's bearer token when it is one of tunlark.db's,
// whatever its expiry: the audit log names who used it.
std::optional<std::string> BearerTokenName(App& app, const httplib::Request& req);
// True for a request that the gate let in by a token that is not a full one
// and that has no session: it gets the lists without private keys and no
// configuration. A token that stopped being valid meanwhile counts too.
bool ReadOnlyRequest(App& app, const httplib::Request& req);

// The answer to a read-only request for a route that needs a full token or a
// session: 403 "Token is read-only".
void ReadOnlyReply(httplib::Response& res);

}  // namespace tunlark::server
