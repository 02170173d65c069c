#include "server/routes.h"

#include "server/auth.h"
#include "server/handlers.h"
#include "server/handlers_traffic.h"
#include "server/http_util.h"
#include "server/origin.h"

namespace tunlark::server {

Gate authGate(App& app) {
  return [&app](const httplib::Request& req, httplib::Response& res) {
    if (!IsAuthenticated(app, req)) {
      if (req.path == "/") {
        res.set_redirect("/login", 303);
      } else {
        ErrorReply(res, 401, "Unauthorized");
      }
      return false;
    }
    if (ChangesState(req.method) && !FromOwnOrigin(req)) {
      ErrorReply(res, 403, "Forbidden");
      return false;
    }
    return true;
  };
}

Gate originGate() {
  return [](const httplib::Request& req, httplib::Response& res) {
    if (FromOwnOrigin(req)) return true;
    ErrorReply(res, 403, "Forbidden");
    return false;
  };
}

Handler authMiddleware(App& app, Handler handler) {
  return [gate = authGate(app), handler = std::move(handler)](const httplib::Request& req,
                                                              httplib::Response& res) {
    if (gate(req, res)) handler(req, res);
  };
}

void Router::Add(std::string path, Handler handler, Gate gate, size_t max_body) {
  routes_[std::move(path)] = Route{std::move(handler), std::move(gate), max_body};
}

void Router::SetFallback(Handler handler, Gate gate) {
  fallback_ = Route{std::move(handler), std::move(gate), 0};
}

const Router::Route* Router::Find(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  if (fallback_.handler) return &fallback_;
  return nullptr;
}

size_t Router::BodyLimit(const std::string& path) const {
  const Route* route = Find(path);
  return route ? route->max_body : 0;
}

bool Router::Admit(const httplib::Request& req, httplib::Response& res) const {
  const Route* route = Find(req.path);
  const bool admitted = !route || !route->gate || route->gate(req, res);
  if (!admitted && observer_) observer_(res);
  return admitted;
}

void Router::SetReplyObserver(std::function<void(const httplib::Response&)> observer) {
  observer_ = std::move(observer);
}

void Router::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  const Route* route = Find(req.path);
  if (!route) {
    ErrorReply(res, 404, "404 page not found");
  } else if (!route->gate || route->gate(req, res)) {
    route->handler(req, res);
  }
  if (observer_) observer_(res);
}

void SetupRoutes(App& app, Router& router) {
  auto bind = [&app](void (*handler)(App&, const Request&, Response&)) -> Handler {
    return [&app, handler](const Request& req, Response& res) { handler(app, req, res); };
  };
  const Gate guard = authGate(app);

  // "/" also takes every path that no other entry names.
  router.Add("/", bind(HandleIndex), guard);
  router.SetFallback(bind(HandleIndex), guard);
  router.Add("/api/servers", bind(HandleServers), guard);
  router.Add("/api/server/create", bind(HandleCreateServer), guard);
  router.Add("/api/server/update", bind(HandleUpdateServer), guard);
  router.Add("/api/server/delete", bind(HandleDeleteServer), guard);
  router.Add("/api/server/toggle", bind(HandleToggleServer), guard);
  router.Add("/api/clients", bind(HandleClients), guard);
  router.Add("/api/client/create", bind(HandleCreateClient), guard);
  router.Add("/api/client/delete", bind(HandleDeleteClient), guard);
  router.Add("/api/client/toggle", bind(HandleToggleClient), guard);
  router.Add("/api/client/update", bind(HandleUpdateClient), guard);
  router.Add("/api/client/download", bind(HandleDownloadConfig), guard);
  router.Add("/api/client/qr", bind(HandleQRCode), guard);
  router.Add("/api/client/portforward/add", bind(HandleAddPortForward), guard);
  router.Add("/api/client/portforward/remove", bind(HandleRemovePortForward), guard);
  router.Add("/api/client/portforward/update", bind(HandleUpdatePortForward), guard);
  router.Add("/api/stats", bind(HandleStats), guard);
  router.Add("/api/client/limits", bind(HandleLimits), guard);
  router.Add("/api/client/limits/update", bind(HandleUpdateLimits), guard);
  router.Add("/api/backup", bind(HandleBackup), guard);
  // A backup is the one body larger than the general cap; the handler
  // answers one beyond its own limit, the server one beyond its framing too.
  router.Add("/api/restore", bind(HandleRestore), guard, kMaxRestoreBytes + 64 * 1024);
  router.Add("/api/client/traffic", bind(HandleClientTraffic), guard);
  router.Add("/api/traffic/totals", bind(HandleTrafficTotals), guard);
  router.Add("/assets/chart.min.js", bind(HandleChartScript), guard);
  router.Add("/metrics", bind(HandleMetrics), guard);
  router.Add("/login", bind(HandleLogin));
  router.Add("/logout", bind(HandleLogout), originGate());
  router.SetReplyObserver([&app](const Response& res) { app.metrics.CountReply(res.status); });
}

}  // namespace tunlark::server
