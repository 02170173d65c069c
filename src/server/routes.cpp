#include "server/routes.h"

#include <algorithm>

#include "server/auth_handlers.h"
#include "server/auth_tokens.h"
#include "server/handlers.h"
#include "server/http_util.h"

namespace tunlark::server {

Handler authMiddleware(App& app, Handler handler, bool accept_tokens) {
  return [&app, handler = std::move(handler), accept_tokens](const httplib::Request& req,
                                                             httplib::Response& res) {
    auto token = CookieValue(req, "auth");
    if ((token && app.sessions.Valid(*token)) || (accept_tokens && BearerTokenValid(app, req))) {
      handler(req, res);
      return;
    }
    if (req.path == "/") {
      res.set_redirect("/login", 303);
      return;
    }
    ErrorReply(res, 401, "Unauthorized");
  };
}

void Router::Add(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
}

void Router::AddPrefix(std::string prefix, Handler handler) {
  prefixes_[std::move(prefix)] = std::move(handler);
}

void Router::SetFallback(Handler handler) { fallback_ = std::move(handler); }

void Router::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    it->second(req, res);
  } else if (auto prefix = std::ranges::find_if(
                 prefixes_,
                 [&req](const auto& entry) { return req.path.starts_with(entry.first); });
             prefix != prefixes_.end()) {
    prefix->second(req, res);
  } else if (fallback_) {
    fallback_(req, res);
  } else {
    ErrorReply(res, 404, "404 page not found");
  }
}

void SetupRoutes(App& app, Router& router) {
  auto bind = [&app](void (*handler)(App&, const Request&, Response&)) -> Handler {
    return [&app, handler](const Request& req, Response& res) { handler(app, req, res); };
  };
  // Pages and the management of the login itself take a session only; the
  // API also takes an API token.
  auto session = [&](void (*handler)(App&, const Request&, Response&)) {
    return authMiddleware(app, bind(handler));
  };
  auto guarded = [&](void (*handler)(App&, const Request&, Response&)) {
    return authMiddleware(app, bind(handler), true);
  };
  Handler index = session(HandleIndex);

  // "/" also takes every path that no other entry names.
  router.Add("/", index);
  router.SetFallback(index);
  router.Add("/api/servers", guarded(HandleServers));
  router.Add("/api/server/create", guarded(HandleCreateServer));
  router.Add("/api/server/update", guarded(HandleUpdateServer));
  router.Add("/api/server/delete", guarded(HandleDeleteServer));
  router.Add("/api/server/toggle", guarded(HandleToggleServer));
  router.Add("/api/clients", guarded(HandleClients));
  router.Add("/api/client/create", guarded(HandleCreateClient));
  router.Add("/api/client/delete", guarded(HandleDeleteClient));
  router.Add("/api/client/toggle", guarded(HandleToggleClient));
  router.Add("/api/client/update", guarded(HandleUpdateClient));
  router.Add("/api/client/download", guarded(HandleDownloadConfig));
  router.Add("/api/client/qr", guarded(HandleQRCode));
  router.Add("/api/client/portforward/add", guarded(HandleAddPortForward));
  router.Add("/api/client/portforward/remove", guarded(HandleRemovePortForward));
  router.Add("/api/client/portforward/update", guarded(HandleUpdatePortForward));
  router.Add("/api/client/share", guarded(HandleCreateShareLink));
  router.Add("/api/stats", guarded(HandleStats));
  router.Add("/api/client/limits", guarded(HandleLimits));
  router.Add("/api/client/limits/update", guarded(HandleUpdateLimits));
  router.Add("/api/backup", session(HandleBackup));
  router.Add("/api/restore", session(HandleRestore));
  router.Add("/api/account", session(HandleAccount));
  router.Add("/api/password/change", session(HandleChangePassword));
  router.Add("/api/totp/setup", session(HandleTotpSetup));
  router.Add("/api/totp/qr", session(HandleTotpQR));
  router.Add("/api/totp/enable", session(HandleTotpEnable));
  router.Add("/api/totp/disable", session(HandleTotpDisable));
  router.Add("/api/tokens", session(HandleTokens));
  router.Add("/api/tokens/create", session(HandleCreateToken));
  router.Add("/api/tokens/revoke", session(HandleRevokeToken));
  router.Add("/login", bind(HandleLogin));
  // Only a login that is waiting for its code has this step; for everyone
  // else the path is as any other unknown one.
  router.Add("/login/code", [&app, index](const Request& req, Response& res) {
    if (!app.access.SecondFactorOn()) return index(req, res);
    HandleLoginCode(app, req, res);
  });
  router.Add("/logout", bind(HandleLogout));
  router.AddPrefix("/share/", bind(HandleShare));
}

}  // namespace tunlark::server
