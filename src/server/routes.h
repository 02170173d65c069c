#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>

#include "server/app.h"

namespace tunlark::server {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Decides on the request line and headers alone, so that it can run before a
// body is read: true admits the request, false has answered it in `res`.
using Gate = std::function<bool(const httplib::Request&, httplib::Response&)>;

// The gate of the guarded routes: without a valid session, 303 to /login for
// the path "/" and 401 "Unauthorized" for every other path; then a state
// change from another origin gets 403 "Forbidden". With `accept_tokens` a
// request with a valid API token passes too, whatever its origin: a token is
// never sent by a browser on its own, so no other page can ride it. A
// read-only token passes for GET and HEAD only; any other method gets 403
// "Token is read-only".
Gate AuthGate(App& app, bool accept_tokens = false);

// The gate of /logout: 403 "Forbidden" unless it comes from the panel's own
// origin (or from no browser).
Gate OriginGate();

// The gate of /login and /login/code: the same for the methods that change
// state; the pages themselves are for anyone.
Gate LoginGate();

// Bodies of routes that take requests without a session (the login, its
// code, share links, the logout) are at most this many bytes.
inline constexpr size_t kOpenBodyLimit = 4096;

// What a route's gate decided on the head alone.
enum class Admission {
  kRefused,  // answered in the reply
  kSession,  // admitted by a session or an API token
  kOpen,     // admitted on a route that needs neither
};

// Finds the route for a path: exact matches of the route table, and the
// guarded index page for every other path.
class Router {
 public:
  // `max_body` above 0 lets this route take bodies larger than the server's
  // general cap.
  // A route with a gate takes only requests that a session vouches for.
  void Add(std::string path, Handler handler, Gate gate = {}, size_t max_body = 0);
  // A route whose gate (if any) admits requests without a session.
  void AddOpen(std::string path, Handler handler, Gate gate);
  // Every path that starts with `prefix` and that no exact entry names; open.
  void AddPrefix(std::string prefix, Handler handler);
  void SetFallback(Handler handler, Gate gate = {});

  // The route's body cap given the server's general one: its own when it
  // has one, and never above kOpenBodyLimit for an open route.
  size_t BodyLimit(const std::string& path, size_t general) const;

  // Runs only the gate of the request's route (before its body is read).
  Admission Check(const httplib::Request& req, httplib::Response& res) const;
  bool Admit(const httplib::Request& req, httplib::Response& res) const {
    return Check(req, res) != Admission::kRefused;
  }

  // Runs the gate and, when it admits, the handler.
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;
  // The handler of a request that Check has admitted already.
  void DispatchAdmitted(const httplib::Request& req, httplib::Response& res) const;

  // Called with every reply that Dispatch makes or that Admit refuses with.
  void SetReplyObserver(std::function<void(const httplib::Response&)> observer);

  // Run around the handler of every state-changing request (POST, PUT,
  // PATCH, DELETE) that a gated route admitted: the audit log's one hook.
  struct ActionHooks {
    std::function<void(const httplib::Request&)> before;
    std::function<void(const httplib::Request&, const httplib::Response&)> after;
  };
  void SetActionHooks(ActionHooks hooks);

 private:
  struct Route {
    Handler handler;
    Gate gate;
    size_t max_body = 0;
    bool session = false;  // the gate admits only with a session or token
  };
  const Route* Find(const std::string& path) const;
  // The handler, with the action hooks around it for a gated route.
  void RunAction(const Route& route, const httplib::Request& req, httplib::Response& res) const;

  std::map<std::string, Route> routes_;
  std::map<std::string, Route> prefixes_;
  Route fallback_;
  std::function<void(const httplib::Response&)> observer_;
  ActionHooks actions_;
};

// Enters every route of the panel.
void SetupRoutes(App& app, Router& router);

}  // namespace tunlark::server
