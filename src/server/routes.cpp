/*
 * Maps request paths to handlers and decides who may reach them. A gate returns true to admit a
 * request, or writes the refusal itself and returns false. A request goes either through Dispatch,
 * which runs gate and handler together, or through Check and then DispatchAdmitted, which split
 * the two. The session flag of a route also sets its body limit and whether the action hooks run.
 * SetupRoutes fills the table and installs the hooks.
 */
#include "server/routes.h"

#include <algorithm>

#include "server/audit.h"
#include "server/auth.h"
#include "server/auth_tokens.h"
#include "server/handlers.h"
#include "server/http_util.h"
#include "server/i18n.h"
#include "server/origin.h"

namespace tunlark::server {

// Tries the bearer token first, where tokens are accepted, and then the login session. The
// returned gate keeps a reference to the app, which must outlive it.
Gate AuthGate(App& app, bool accept_tokens) {
  return [&app, accept_tokens](const httplib::Request& req, httplib::Response& res) {
    if (accept_tokens) {
      // Starts as the weaker kind, so full rights need an explicit kFull from the check.
      auto kind = database::TokenKind::kReadOnly;
      switch (CheckBearerToken(app, req, &kind)) {
        case TokenCheck::kValid:
          // Returning here skips the origin check below, which is meant for sessions: a browser
          // does not attach a bearer token to another site's request by itself. A read-only token
          // is judged by the method, not by the path.
          if (kind == database::TokenKind::kFull || req.method == "GET" || req.method == "HEAD") {
            return true;
          }
          ReadOnlyReply(res);
          return false;
        // The token could not be checked, but a valid session still carries the request on to the
        // checks below. Only without one is the answer 503, which tells the client to retry, where
        // 401 would tell it that its token is bad.
        case TokenCheck::kBusy:
          // Neither admitted nor refused: the client may try again.
          if (IsAuthenticated(app, req)) break;
          ErrorReply(res, 503, "tunlark.db is busy: try again shortly");
          return false;
        // Not final: the request may still be admitted by its session.
        case TokenCheck::kInvalid:
          break;
      }
    }
    if (!IsAuthenticated(app, req)) {
      // Someone opening the panel is led to the login page, while every other path gets a plain
      // 401 that a script can recognise.
      if (req.path == "/") {
        res.set_redirect("/login", 303);
      } else {
        ErrorReply(res, 401, "Unauthorized");
      }
      return false;
    }
    // Reading with a session needs no origin check, so a link from another site can still open the
    // panel.
    if (ChangesState(req.method) && !FromOwnOrigin(req)) {
      ErrorReply(res, 403, "Forbidden");
      return false;
    }
    return true;
  };
}

// Checks every method, GET included, unlike LoginGate. It suits paths where even following a link
// has an effect.
Gate OriginGate() {
  return [](const httplib::Request& req, httplib::Response& res) {
    if (FromOwnOrigin(req)) return true;
    ErrorReply(res, 403, "Forbidden");
    return false;
  };
}

// Lets GET through from anywhere, so that the login page can be opened from a link on another
// site; only a submitted form has to come from the panel itself.
Gate LoginGate() {
  return [](const httplib::Request& req, httplib::Response& res) {
    if (!ChangesState(req.method) || FromOwnOrigin(req)) return true;
    ErrorReply(res, 403, "Forbidden");
    return false;
  };
}

void Router::Add(std::string path, Handler handler, Gate gate, size_t max_body) {
  // Has to be read before the next line moves the gate away, as a moved-from function may be empty
  // or not. A route added without a gate is therefore not a session route.
  const bool session = static_cast<bool>(gate);
  // Adding a path a second time replaces its earlier route. A `max_body` of 0 means the general
  // limit.
  routes_[std::move(path)] = Route{std::move(handler), std::move(gate), max_body, session};
}

// For paths that are gated but need no login. The gate still runs, yet the route keeps the small
// body limit and stays out of the action hooks.
void Router::AddOpen(std::string path, Handler handler, Gate gate) {
  routes_[std::move(path)] = Route{std::move(handler), std::move(gate), 0, false};
}

void Router::AddPrefix(std::string prefix, Handler handler) {
  prefixes_[std::move(prefix)] = Route{std::move(handler), {}, 0, false};
}

void Router::SetFallback(Handler handler, Gate gate) {
  const bool session = static_cast<bool>(gate);
  fallback_ = Route{std::move(handler), std::move(gate), 0, session};
}

// An exact path wins over a prefix, and a prefix over the fallback. "/share/abc" finds the
// "/share/" prefix, while "/share" alone goes to the fallback. The result is null only when no
// fallback is set.
const Router::Route* Router::Find(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  for (const auto& [prefix, route] : prefixes_) {
    if (path.starts_with(prefix)) return &route;
  }
  if (fallback_.handler) return &fallback_;
  return nullptr;
}

size_t Router::BodyLimit(const std::string& path, size_t general) const {
  const Route* route = Find(path);
  // A route's own limit replaces the general one, even when it is larger.
  size_t limit = route && route->max_body ? route->max_body : general;
  // Where no login is required the body is capped at kOpenBodyLimit, whatever the line above
  // chose. This also covers a path without any route.
  if (!route || !route->session) limit = std::min(limit, kOpenBodyLimit);
  return limit;
}

// Runs the gate without the handler. kOpen does not mean that there was no gate: a route from
// AddOpen that passed its gate gives kOpen too, and so does a path without a route.
Admission Router::Check(const httplib::Request& req, httplib::Response& res) const {
  const Route* route = Find(req.path);
  if (route && route->gate && !route->gate(req, res)) {
    // A refused request does not go on to DispatchAdmitted, so its reply has to be reported here
    // or it would be missing from the figures.
    if (observer_) observer_(res);
    return Admission::kRefused;
  }
  return route && route->session ? Admission::kSession : Admission::kOpen;
}

void Router::SetReplyObserver(std::function<void(const httplib::Response&)> observer) {
  observer_ = std::move(observer);
}

void Router::SetActionHooks(ActionHooks hooks) { actions_ = std::move(hooks); }

// The observer runs once at the end for every outcome: no route, refused by the gate, or handled.
void Router::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  const Route* route = Find(req.path);
  if (!route) {
    ErrorReply(res, 404, "404 page not found");
  } else if (!route->gate) {
    route->handler(req, res);
  } else if (route->gate(req, res)) {
    RunAction(*route, req, res);
  }
  if (observer_) observer_(res);
}

void Router::RunAction(const Route& route, const httplib::Request& req,
                       httplib::Response& res) const {
  // Hooks run only for changes on session routes. POST "/api/client/create" gets both, GET
  // "/api/stats" gets none, and neither does POST "/login", which is an open route. Requests
  // admitted by a token count as well, since the flag belongs to the route. Without a `before`
  // hook, `after` does not run either.
  const bool action = route.session && ChangesState(req.method) && actions_.before;
  // Runs ahead of the handler, while the state is still as it was before the change.
  if (action) actions_.before(req);
  route.handler(req, res);
  if (action && actions_.after) actions_.after(req, res);
}

// Runs no gate, so the request must have passed Check first.
void Router::DispatchAdmitted(const httplib::Request& req, httplib::Response& res) const {
  const Route* route = Find(req.path);
  if (!route) {
    ErrorReply(res, 404, "404 page not found");
  } else {
    RunAction(*route, req, res);
  }
  if (observer_) observer_(res);
}

void SetupRoutes(App& app, Router& router) {
  // Adapts a plain handler function to the router's signature. The app is captured by reference
  // and has to outlive the router.
  auto bind = [&app](void (*handler)(App&, const Request&, Response&)) -> Handler {
    return [&app, handler](const Request& req, Response& res) { handler(app, req, res); };
  };
  // Pages and the management of the login itself take a session only; the
  // API also takes an API token.
  const Gate guard = AuthGate(app);
  const Gate api = AuthGate(app, true);

  // "/" also takes every path that no other entry names.
  router.Add("/", bind(HandleIndex), guard);
  // The table matches whole paths only, so "/" alone would not catch the others. An unknown path
  // without a session gets 401 here, not 404.
  router.SetFallback(bind(HandleIndex), guard);
  router.Add("/api/servers", bind(HandleServers), api);
  router.Add("/api/server/create", bind(HandleCreateServer), api);
  router.Add("/api/server/update", bind(HandleUpdateServer), api);
  router.Add("/api/server/delete", bind(HandleDeleteServer), api);
  router.Add("/api/server/toggle", bind(HandleToggleServer), api);
  router.Add("/api/clients", bind(HandleClients), api);
  router.Add("/api/client/create", bind(HandleCreateClient), api);
  router.Add("/api/client/delete", bind(HandleDeleteClient), api);
  router.Add("/api/client/toggle", bind(HandleToggleClient), api);
  router.Add("/api/client/update", bind(HandleUpdateClient), api);
  router.Add("/api/client/download", bind(HandleDownloadConfig), api);
  router.Add("/api/client/qr", bind(HandleQRCode), api);
  router.Add("/api/client/portforward/add", bind(HandleAddPortForward), api);
  router.Add("/api/client/portforward/remove", bind(HandleRemovePortForward), api);
  router.Add("/api/client/portforward/update", bind(HandleUpdatePortForward), api);
  router.Add("/api/client/share", bind(HandleCreateShareLink), api);
  router.Add("/api/stats", bind(HandleStats), api);
  router.Add("/api/import/copies", bind(HandleImportCopies), api);
  router.Add("/api/import/preview", bind(HandleImportPreview), api);
  router.Add("/api/import/commit", bind(HandleImportCommit), api);
  router.Add("/api/client/rekey", bind(HandleReplaceClientKey), api);
  router.Add("/api/client/limits", bind(HandleLimits), api);
  router.Add("/api/client/limits/update", bind(HandleUpdateLimits), api);
  router.Add("/api/client/settings", bind(HandleClientSettings), api);
  router.Add("/api/client/settings/update", bind(HandleUpdateClientSettings), api);
  router.Add("/api/policies", bind(HandlePolicies), api);
  router.Add("/api/server/isolation", bind(HandleServerIsolation), api);
  router.Add("/api/client/policy", bind(HandleClientPolicy), api);
  router.Add("/api/client/access", bind(HandleUpdateAccessRules), api);
  router.Add("/api/client/speed", bind(HandleUpdateSpeedLimit), api);
  // Session only: even a full token cannot fetch or restore a backup.
  router.Add("/api/backup", bind(HandleBackup), guard);
  // A backup is the one body larger than the general cap; the handler
  // answers one beyond its own limit, the server one beyond its framing too.
  router.Add("/api/restore", bind(HandleRestore), guard, kMaxRestoreBytes + 64 * 1024);
  router.Add("/api/client/traffic", bind(HandleClientTraffic), api);
  router.Add("/api/traffic/totals", bind(HandleTrafficTotals), api);
  router.Add("/assets/chart.min.js", bind(HandleChartScript), guard);
  // Takes a token so that a metrics collector can read it without a login; a read-only one is
  // enough for GET.
  router.Add("/metrics", bind(HandleMetrics), api);
  router.Add("/api/account", bind(HandleAccount), guard);
  router.Add("/api/password/change", bind(HandleChangePassword), guard);
  router.Add("/api/totp/setup", bind(HandleTotpSetup), guard);
  router.Add("/api/totp/qr", bind(HandleTotpQR), guard);
  router.Add("/api/totp/enable", bind(HandleTotpEnable), guard);
  router.Add("/api/totp/disable", bind(HandleTotpDisable), guard);
  // With a session required here, a token cannot create or revoke tokens.
  router.Add("/api/tokens", bind(HandleTokens), guard);
  router.Add("/api/tokens/create", bind(HandleCreateToken), guard);
  router.Add("/api/tokens/revoke", bind(HandleRevokeToken), guard);
  router.Add("/api/audit", bind(HandleAudit), api);
  // Channels hold secrets and decide where the panel's news go: the login
  // manages them, not a token.
  router.Add("/api/notify/channels", bind(HandleNotifyChannels), guard);
  router.Add("/api/notify/channel/create", bind(HandleCreateNotifyChannel), guard);
  router.Add("/api/notify/channel/update", bind(HandleUpdateNotifyChannel), guard);
  router.Add("/api/notify/channel/delete", bind(HandleDeleteNotifyChannel), guard);
  router.Add("/api/notify/channel/test", bind(HandleTestNotifyChannel), guard);
  // Another site's page can post a login form with the admin's browser: it
  // is refused before it counts towards the address's failed logins.
  router.AddOpen("/login", bind(HandleLogin), LoginGate());
  // Has no gate, so the language can be switched before logging in.
  router.Add("/lang", bind(HandleLanguage));
  // Only a login that is waiting for its code has this step; for everyone
  // else the path is as any other unknown one.
  router.AddOpen(
      "/login/code",
      [&app, guard](const Request& req, Response& res) {
        // Asked on each request, so switching the second factor on or off takes effect without
        // setting up the routes again. While it is off, the guard and HandleIndex answer just as
        // the fallback would. The guard is captured by value because the local one ends with this
        // function.
        if (!app.access.SecondFactorOn()) {
          if (guard(req, res)) HandleIndex(app, req, res);
          return;
        }
        HandleLoginCode(app, req, res);
      },
      LoginGate());
  // Needs no session, but a link or image on another site cannot log the admin out.
  router.AddOpen("/logout", bind(HandleLogout), OriginGate());
  // Open to visitors without a login; the handler gets everything below "/share/".
  router.AddPrefix("/share/", bind(HandleShare));
  // The English pages are made now rather than while the first browser waits.
  (void)EnglishTexts();
  // Also counts the refusals that Check reports.
  router.SetReplyObserver([&app](const Response& res) { app.metrics.CountReply(res.status); });
  router.SetActionHooks(Router::ActionHooks{
      [&app](const Request& req) { BeginAudit(app, req); },
      [&app](const Request& req, const Response& res) { FinishAudit(app, req, res); }});
}

}  // namespace tunlark::server
