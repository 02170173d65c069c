#pragma once

#include <string_view>

#include "server/handlers.h"

namespace tunlark::server {

// A page compiled into the executable ("templates/NAME"), as text/html, in
// the language the request asks for.
void ServeEmbeddedPage(const Request& req, Response& res, std::string_view key, int status = 200);

// "/lang?set=en|ru&next=PATH": keeps the choice in the "lang" cookie and
// goes back to PATH when it is a path of this panel, else to "/".
void HandleLanguage(App& app, const Request& req, Response& res);

// Enters a new session for the request's client, valid from `now`, and
// answers with its cookie and a 303 to "/".
void StartSession(App& app, const Request& req, Response& res, platform::Clock::WallTime now);

// After the right password with a second factor on: a ticket cookie for the
// code step and a 303 to "/login/code".
void StartSecondStep(App& app, const Request& req, Response& res, platform::Clock::WallTime now);

// "/login/code": the code step of a login. Reached only with a ticket; GET
// shows the step page, POST checks the field `code`.
void HandleLoginCode(App& app, const Request& req, Response& res);

// Hooks of the per-address limit on failed logins: wrong second-factor codes
// and wrong current passwords count like wrong passwords.
bool LoginAllowed(App& app, const Request& req, platform::Clock::SteadyTime now);
void LoginFailed(App& app, const Request& req, platform::Clock::SteadyTime now);
void LoginSucceeded(App& app, const Request& req);

// Account: what the panel shows about the login, the password change and the
// second factor. Session only.
void HandleAccount(App& app, const Request& req, Response& res);
void HandleChangePassword(App& app, const Request& req, Response& res);
void HandleTotpSetup(App& app, const Request& req, Response& res);
void HandleTotpQR(App& app, const Request& req, Response& res);
void HandleTotpEnable(App& app, const Request& req, Response& res);
void HandleTotpDisable(App& app, const Request& req, Response& res);

// API tokens. Session only.
void HandleTokens(App& app, const Request& req, Response& res);
void HandleCreateToken(App& app, const Request& req, Response& res);
void HandleRevokeToken(App& app, const Request& req, Response& res);

// One-time share links: made from the panel or the API, opened by anyone
// who holds one under "/share/TOKEN".
void HandleCreateShareLink(App& app, const Request& req, Response& res);
void HandleShare(App& app, const Request& req, Response& res);
// Ends every share link of a client (when it is switched off).
void VoidShareLinks(App& app, std::string_view client_id);

}  // namespace tunlark::server
