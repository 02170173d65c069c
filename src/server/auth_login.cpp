#include "server/auth_handlers.h"

namespace tunlark::server {

void StartSession(App& app, const Request&, Response& res) {
  std::string token = app.sessions.Create();
  res.set_header("Set-Cookie", "auth=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  res.set_redirect("/", 303);
}

// Without a limiter of failed logins per address these only keep the seam.
bool LoginAllowed(App&, const Request&) { return true; }
void LoginFailed(App&, const Request&) {}
void LoginSucceeded(App&, const Request&) {}

}  // namespace tunlark::server
