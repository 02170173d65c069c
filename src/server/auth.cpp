#include "server/auth.h"

#include "server/http_util.h"

namespace tunlark::server {

bool IsAuthenticated(App& app, const httplib::Request& req) {
  auto token = CookieValue(req, "auth");
  return token && app.sessions.Valid(*token, req.remote_addr);
}

}  // namespace tunlark::server
