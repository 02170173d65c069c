#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>

#include "server/app.h"

namespace tunlark::server {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Admits a request with a valid "auth" session, or with `accept_tokens` one
// with a valid API token; else 303 to /login for the path "/" and 401
// "Unauthorized" for every other path.
Handler authMiddleware(App& app, Handler handler, bool accept_tokens = false);

// Finds the handler for a path: exact matches of the route table, and the
// guarded index page for every other path.
class Router {
 public:
  void Add(std::string path, Handler handler);
  // Every path that starts with `prefix` and that no exact entry names.
  void AddPrefix(std::string prefix, Handler handler);
  void SetFallback(Handler handler);
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::map<std::string, Handler> routes_;
  std::map<std::string, Handler> prefixes_;
  Handler fallback_;
};

// Enters every route of the panel.
void SetupRoutes(App& app, Router& router);

}  // namespace tunlark::server
