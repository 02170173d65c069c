#pragma once

#include "server/handlers.h"

namespace tunlark::server {

// Enters a new session for the request's client and answers with its cookie
// and a 303 to "/".
void StartSession(App& app, const Request& req, Response& res);

// Hooks of the per-address limit on failed logins: wrong current passwords
// count like wrong passwords.
bool LoginAllowed(App& app, const Request& req);
void LoginFailed(App& app, const Request& req);
void LoginSucceeded(App& app, const Request& req);

// Account: what the panel shows about the login, and the password change.
void HandleAccount(App& app, const Request& req, Response& res);
void HandleChangePassword(App& app, const Request& req, Response& res);

}  // namespace tunlark::server
