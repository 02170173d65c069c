/*
 * Works out which address a request counts as coming from, and checks its session cookie against
 * that address. IsAuthenticated relies on ClientAddress, so a session is only found valid when
 * both its issue and its use resolve to the same address.
 */
#include "server/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "server/http_util.h"

namespace tunlark::server {
namespace {

bool IsLoopback(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 peer on a dual-stack socket shows up as a mapped IPv6 address, whose IPv4 part starts
  // at byte 12.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

std::string ClientAddress(const httplib::Request& req) {
  if (!IsLoopback(req.remote_addr) || !req.has_header("X-Forwarded-For")) return req.remote_addr;
  // Of several headers, the last one is the nearest proxy's.
  size_t count = req.get_header_value_count("X-Forwarded-For");
  std::string forwarded = req.get_header_value("X-Forwarded-For", count - 1);
  // Without a comma, rfind gives npos, and npos + 1 wraps to 0, which takes the whole value. "a,
  // b" gives " b", trimmed below.
  std::string last = forwarded.substr(forwarded.rfind(',') + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!last.empty() && blank(last.front())) last.erase(0, 1);
  while (!last.empty() && blank(last.back())) last.pop_back();
  // Text that is no plain address, such as one with a port, falls back to the peer.
  return IsAddress(last) ? last : req.remote_addr;
}

bool IsAuthenticated(App& app, const httplib::Request& req) {
  auto token = CookieValue(req, "auth");
  return token && app.sessions.Valid(*token, ClientAddress(req), app.host.Clock().Wall());
}

}  // namespace tunlark::server
