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
Gate authGate(App& app, bool accept_tokens = false);

// The gate of /logout: 403 "Forbidden" unless it comes from the panel's own
// origin (or from no browser).
Gate originGate();

// The gate of /login and /login/code: the same for the methods that change
// state; the pages themselves are for anyone.
Gate loginGate();

// `handler` behind authGate.
Handler authMiddleware(App& app, Handler handler, bool accept_tokens = false);

// Finds the route for a path: exact matches of the route table, and the
// guarded index page for every other path.
class Router {
 public:
  // `max_body` above 0 lets this route take bodies larger than the server's
  // general cap.
  void Add(std::string path, Handler handler, Gate gate = {}, size_t max_body = 0);
  // Every path that starts with `prefix` and that no exact entry names.
  void AddPrefix(std::string prefix, Handler handler, Gate gate = {});
  void SetFallback(Handler handler, Gate gate = {});

  // The route's own body cap, or 0 for the server's general one.
  size_t BodyLimit(const std::string& path) const;

  // Runs only the gate of the request's route (before its body is read).
  bool Admit(const httplib::Request& req, httplib::Response& res) const;

  // Runs the gate and, when it admits, the handler.
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;

  // Called with every reply that Dispatch makes or that Admit refuses with.
  void SetReplyObserver(std::function<void(const httplib::Response&)> observer);

 private:
  struct Route {
    Handler handler;
    Gate gate;
    size_t max_body;
  };
  const Route* Find(const std::string& path) const;

  std::map<std::string, Route> routes_;
  std::map<std::string, Route> prefixes_;
  Route fallback_;
  std::function<void(const httplib::Response&)> observer_;
};

// Enters every route of the panel.
void SetupRoutes(App& app, Router& router);

}  // namespace tunlark::server
