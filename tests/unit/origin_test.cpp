/*
 * Checks, row by row, whether a request with given Host, Origin, Referer and Sec-Fetch-Site
 * headers counts as coming from the panel's own pages, and which methods are treated as changing
 * state. Each row becomes a request built in memory, so no server runs. The headers have a rank:
 * Origin decides first, then Referer, then the browser's marker, and a request with none of the
 * three is let through.
 */
#include "server/origin.h"

#include <gtest/gtest.h>

namespace tunlark::server {
namespace {

// The method is fixed to POST, so the rows differ in their headers alone.
httplib::Request WithHeaders(const httplib::Headers& headers) {
  httplib::Request req;
  req.method = "POST";
  req.headers = headers;
  return req;
}

TEST(Origin, OwnOriginOtherPortsOtherHostsAndNoBrowser) {
  static const struct {
    const char* host;
    const char* origin;   // "" = no Origin header
    const char* referer;  // "" = no Referer header
    // Here too "" means that the header is absent.
    const char* fetch_site;
    bool allowed;
  } cases[] = {
      {"192.0.2.1:8080", "http://192.0.2.1:8080", "", "same-origin", true},
      {"192.0.2.1:8080", "HTTP://192.0.2.1:8080", "", "", true},
      {"panel.example:8080", "http://PANEL.example:8080", "", "", true},
      {"192.0.2.1:8080", "http://192.0.2.1:9999", "", "same-site", false},
      {"192.0.2.1:8080", "http://192.0.2.1", "", "same-site", false},
      {"192.0.2.1:8080", "http://198.51.100.7:8080", "", "cross-site", false},
      {"192.0.2.1:8080", "null", "", "cross-site", false},
      {"192.0.2.1:8080", "", "", "", true},
      // A TLS proxy on 443 that keeps the Host header.
      {"panel.example", "https://panel.example", "", "same-origin", true},
      {"panel.example", "https://panel.example:443", "", "", true},
      {"panel.example", "http://panel.example", "", "", true},
      {"panel.example", "http://panel.example:8080", "", "", false},
      {"panel.example:443", "https://panel.example", "", "", true},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080", "", "", true},
      {"[2001:db8::1]:8080", "http://[2001:db8::2]:8080", "", "", false},
      {"192.0.2.1:8080", "ftp://192.0.2.1:8080", "", "", false},
      {"", "http://192.0.2.1:8080", "", "", false},
      // Without Origin the Referer speaks.
      {"192.0.2.1:8080", "", "http://192.0.2.1:8080/?x=1", "same-origin", true},
      {"192.0.2.1:8080", "", "http://192.0.2.1:9999/evil", "same-site", false},
      {"192.0.2.1:8080", "", "http://192.0.2.1:8080.evil.example/", "cross-site", false},
      // The Origin wins over the Referer.
      {"192.0.2.1:8080", "http://192.0.2.1:9999", "http://192.0.2.1:8080/", "", false},
      // Markers without Origin or Referer: only the browser's own word.
      {"192.0.2.1:8080", "", "", "cross-site", false},
      {"192.0.2.1:8080", "", "", "same-site", false},
      {"192.0.2.1:8080", "", "", "none", true},
      {"192.0.2.1:8080", "", "", "same-origin", true},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    // Headers with an empty value are left out, not sent empty, as the two cases could be judged
    // differently.
    if (*c.host) headers.emplace("Host", c.host);
    if (*c.origin) headers.emplace("Origin", c.origin);
    if (*c.referer) headers.emplace("Referer", c.referer);
    if (*c.fetch_site) headers.emplace("Sec-Fetch-Site", c.fetch_site);
    EXPECT_EQ(c.allowed, FromOwnOrigin(WithHeaders(headers)))
        << c.host << " | " << c.origin << " | " << c.referer << " | " << c.fetch_site;
  }
}

TEST(Origin, StateChangingMethods) {
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(ChangesState(method));
  // The lower-case "post" is not accepted as POST: method names are case-sensitive in HTTP.
  for (const char* method : {"GET", "HEAD", "OPTIONS", "post"}) EXPECT_FALSE(ChangesState(method));
}

}  // namespace
}  // namespace tunlark::server
