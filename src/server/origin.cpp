/*
 * Decides from a request's headers whether it comes from the panel's own pages. Addresses are
 * brought to one form, a lower-case host and a plain decimal port, and then compared as text.
 * Whatever cannot be parsed becomes nullopt, which SameOrigin turns into false, so a malformed
 * Origin or Referer counts as foreign.
 */
#include "server/origin.h"

#include <algorithm>
#include <optional>
#include <string>

namespace tunlark::server {
namespace {

struct HostPort {
  std::string host;  // lower case; IPv6 literals keep their brackets
  std::string port;  // digits without leading zeros
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Makes equal ports equal as text: "0443" becomes "443". An empty text, a sign, a sixth digit or a
// value such as 70000 gives nullopt.
std::optional<std::string> NormalPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // At most five digits are left here, so stoi can neither throw nor overflow.
  int value = std::stoi(std::string(digits));
  if (value > 65535) return std::nullopt;
  return std::to_string(value);
}

// "host", "host:port", "[v6]" or "[v6]:port"; an absent port becomes
// `default_port`.
std::optional<HostPort> ParseAuthority(std::string_view text, std::string_view default_port) {
  std::string_view host = text;
  std::string_view port;
  // The colons inside an IPv6 literal are not port separators, so the brackets are handled first:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // An "@" would mean user information before the host; such an authority is refused rather than
  // cut.
  if (host.empty() || host.find_first_of(" \t@/\\") != std::string_view::npos) return std::nullopt;
  // "host:" with nothing after the colon also takes the default port.
  auto normal = NormalPort(port.empty() ? default_port : port);
  if (!normal) return std::nullopt;
  return HostPort{Lower(host), *normal};
}

// The scheme's default port, for the two schemes a browser shows the panel on.
std::optional<std::string_view> DefaultPort(std::string_view scheme) {
  std::string lower = Lower(scheme);
  if (lower == "http") return "80";
  if (lower == "https") return "443";
  return std::nullopt;
}

// Whether the origin of `url` ("scheme://authority[/...]") is the panel's
// own, as `host_header` names it.
bool SameOrigin(std::string_view url, std::string_view host_header) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  auto default_port = DefaultPort(url.substr(0, sep));
  if (!default_port) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto from = ParseAuthority(authority, *default_port);
  auto own = ParseAuthority(host_header, *default_port);
  return from && own && from->host == own->host && from->port == own->port;
}

}  // namespace

bool ChangesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool FromOwnOrigin(const httplib::Request& req) {
  const std::string host = req.get_header_value("Host");
  // An Origin that is present decides alone. The value "null" has no "://" and is refused without
  // a look at the Referer.
  if (req.has_header("Origin")) return SameOrigin(req.get_header_value("Origin"), host);
  if (req.has_header("Referer")) return SameOrigin(req.get_header_value("Referer"), host);
  if (!req.has_header("Sec-Fetch-Site")) return true;
  const std::string site = Lower(req.get_header_value("Sec-Fetch-Site"));
  return site == "same-origin" || site == "none";
}

}  // namespace tunlark::server
