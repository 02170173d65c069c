#pragma once

#include <httplib.h>

#include <cstdint>
#include <string_view>

#include "database/sidestore.h"
#include "server/app.h"

namespace tunlark::server {

// "tl_" and the base64url text of 32 random bytes.
std::string NewApiToken();

enum class TokenCheck { kValid, kInvalid, kBusy };

// Whether `authorization` (an Authorization header's value) is "Bearer
// TOKEN" with a token of tunlark.db that has not expired at `now`; kBusy
// when the store is locked by another process and cannot tell.
TokenCheck CheckBearerToken(database::SideStore* store, std::string_view authorization,
                            int64_t now);
// The same for a request, at the current time.
TokenCheck CheckBearerToken(App& app, const httplib::Request& req);

// True when `authorization` (an Authorization header's value) is
// "Bearer TOKEN" with a token of tunlark.db that has not expired at `now`.
// Without the store no token is valid.
bool BearerTokenValid(database::SideStore* store, std::string_view authorization, int64_t now);

// The same for a request, at the current time.
bool BearerTokenValid(App& app, const httplib::Request& req);

}  // namespace tunlark::server
