#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string_view>

#include "platform/crypto.h"
#include "platform/log.h"
#include "server/auth.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

// The pages hold no template actions, so the page is its own output.
void ServePage(const Request& req, Response& res, std::string_view key) {
  // The panel page shows private keys: no caches, no addresses to others.
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
  ServeEmbeddedPage(req, res, key);
}

}  // namespace

void HandleIndex(App&, const Request& req, Response& res) {
  ServePage(req, res, "templates/index.html");
}

void HandleLogin(App& app, const Request& req, Response& res) {
  if (req.method == "GET") {
    ServePage(req, res, "templates/login.html");
    return;
  }
  if (req.method != "POST") {
    res.status = 200;
    return;
  }
  const auto wall = app.host.Clock().Wall();
  const auto steady = app.host.Clock().Steady();
  if (!LoginAllowed(app, req, steady)) {
    res.set_redirect("/login?error=1", 303);
    return;
  }
  // Both comparisons always run, so the time does not tell which one failed.
  const std::string username = app.Username();
  bool user_ok = platform::SameSecret(FormValue(req, "username"), username);
  bool password_ok = app.access.PasswordMatches(FormValue(req, "password"));
  if (!(user_ok && password_ok)) {
    LoginFailed(app, req, steady);
    res.set_redirect("/login?error=1", 303);
    return;
  }
  if (app.access.SecondFactorOn()) return StartSecondStep(app, req, res, wall);
  LoginSucceeded(app, req);
  StartSession(app, req, res, wall);
}

void HandleLogout(App& app, const Request& req, Response& res) {
  if (auto token = CookieValue(req, "auth")) app.sessions.Remove(*token, ClientAddress(req));
  res.set_header("Set-Cookie", "auth=; Path=/; Max-Age=0; HttpOnly");
  res.set_redirect("/login", 303);
}

}  // namespace tunlark::server
