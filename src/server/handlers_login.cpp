/*
 * Serves localized pages, switches the language and runs the login steps that follow the password
 * form. StartSecondStep gives the browser a short-lived ticket cookie, and HandleLoginCode accepts
 * a code only with a valid ticket, which it then trades for a session through StartSession. Failed
 * codes count both against the ticket and against the address in the login limiter. Tickets, codes
 * and sessions use wall time, while the limiter uses the steady clock, which clock changes don't
 * affect.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/log.h"
#include "server/auth.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/i18n.h"
#include "server/notify_hooks.h"
#include "server/pages.h"

namespace tunlark::server {
namespace {

constexpr std::string_view kTicketCookie = "login_ticket";

// The name and path must match those set in StartSecondStep, or the browser would keep the old
// cookie; Max-Age=0 makes it drop the cookie at once.
void ClearTicketCookie(Response& res) {
  res.set_header("Set-Cookie", fmt::format("{}=; Path=/login; Max-Age=0; HttpOnly", kTicketCookie));
}

}  // namespace

void ServeEmbeddedPage(const Request& req, Response& res, std::string_view key, int status) {
  const LanguageChoice choice = ChooseLanguage(req);
  auto page = LocalizedPage(key, choice.language, choice.chosen);
  if (!page) {
    ErrorReply(res, 500, fmt::format("open {}: file does not exist", key));
    return;
  }
  KeptReply(res, std::move(page), "text/html; charset=utf-8");
  // Set after KeptReply, so the status the caller asked for is the one that stands.
  res.status = status;
  // The same address gives different text by language, so caches must not share one copy between
  // visitors.
  res.set_header("Vary", "Cookie, Accept-Language");
}

void HandleLanguage(App&, const Request& req, Response& res) {
  const std::string language = QueryValue(req, "set");
  if (language != "en" && language != "ru") return ErrorReply(res, 400, "Unknown language");
  // Only a path of this panel: "//host" and backslashes lead elsewhere.
  std::string next = QueryValue(req, "next");
  // "/clients?id=1" passes; "//host/x", "/a\b" and an empty value all become "/". Refusing bytes
  // below 0x21 also keeps line breaks out of the Location header.
  const bool local = next.size() <= 2048 && next.starts_with('/') && !next.starts_with("//") &&
                     std::none_of(next.begin(), next.end(), [](char c) {
                       return c == '\\' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f;
                     });
  if (!local) next = "/";
  // The language is one of two fixed words by now, so it can go into the cookie as it is. The
  // cookie lasts 365 days.
  res.set_header("Set-Cookie",
                 fmt::format("lang={}; Path=/; Max-Age=31536000; SameSite=Lax", language));
  res.set_header("Cache-Control", "no-store");
  res.set_redirect(next, 303);
}

// Creates a session for the caller's address and sends the browser to the start page. The cookie
// lasts 86400 seconds, one day. Callers must have finished their login checks first.
void StartSession(App& app, const Request& req, Response& res, platform::Clock::WallTime now) {
  std::string token = app.sessions.Create(ClientAddress(req), now);
  res.set_header("Set-Cookie", "auth=" + token + "; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax");
  res.set_redirect("/", 303);
}

void StartSecondStep(App& app, const Request& req, Response& res, platform::Clock::WallTime now) {
  std::string ticket = app.access.IssueTicket(ClientAddress(req), now);
  // The path limits the ticket to the login pages, and the cookie's lifetime comes from the same
  // constant as Access declares for tickets.
  res.set_header("Set-Cookie",
                 fmt::format("{}={}; Path=/login; Max-Age={}; HttpOnly; SameSite=Strict",
                             kTicketCookie, ticket, Access::kTicketLifetime.count()));
  res.set_redirect("/login/code", 303);
}

void HandleLoginCode(App& app, const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "POST") {
    res.status = 200;
    return;
  }
  const auto wall = app.host.Clock().Wall();
  const auto steady = app.host.Clock().Steady();
  auto ticket = CookieValue(req, kTicketCookie);
  // The ticket is checked together with the caller's address; a missing or refused one sends the
  // browser back to the first step.
  if (!ticket || !app.access.TicketValid(*ticket, ClientAddress(req), wall)) {
    ClearTicketCookie(res);
    res.set_redirect("/login", 303);
    return;
  }
  if (req.method == "GET") return ServeEmbeddedPage(req, res, "templates/login_code.html");
  // The limiter is asked before the code is checked, so a blocked address learns nothing about
  // whether its code was right.
  if (!LoginAllowed(app, req, steady)) {
    res.set_redirect("/login/code?error=1", 303);
    return;
  }
  switch (app.access.CheckCode(app.host.paths, FormValue(req, "code"), wall)) {
    case CodeCheck::kAccepted:
      // The ticket is ended on the server too, since clearing the cookie alone would leave it
      // usable.
      app.access.EndTicket(*ticket);
      LoginSucceeded(app, req);
      // This and StartSession each send a Set-Cookie header, so set_header must add headers rather
      // than replace them.
      ClearTicketCookie(res);
      StartSession(app, req, res, wall);
      return;
    // The visitor is not at fault here, so neither the ticket nor the limiter is charged with a
    // failure.
    case CodeCheck::kNotSaved:
      ErrorReply(res, 500, "Failed to save config.json");
      return;
    case CodeCheck::kRejected:
      app.access.TicketFailed(*ticket);
      LoginFailed(app, req, steady);
      res.set_redirect("/login/code?error=1", 303);
      return;
  }
}

bool LoginAllowed(App& app, const Request& req, platform::Clock::SteadyTime now) {
  return app.login_limiter.Allowed(ClientAddress(req), now);
}

void LoginFailed(App& app, const Request& req, platform::Clock::SteadyTime now) {
  // Failed records the attempt and its result decides whether the block is logged and notified.
  // Minutes come from whole division of the window in seconds, so 900 gives 15.
  if (app.login_limiter.Failed(ClientAddress(req), now)) {
    const auto& limits = app.login_limiter.limits();
    platform::Logf("🔒 Вход с адреса {} заблокирован на {} мин. после {} неудачных попыток",
                   ClientAddress(req), limits.window.count() / 60, limits.max_failures);
    Notify(app, NotifyEvent{"login_blocked",
                            0,
                            "",
                            "",
                            {{"address", ClientAddress(req)},
                             {"minutes", std::to_string(limits.window.count() / 60)}}});
  }
}

void LoginSucceeded(App& app, const Request& req) {
  app.login_limiter.Succeeded(ClientAddress(req));
}

}  // namespace tunlark::server
