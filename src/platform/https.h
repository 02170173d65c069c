#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tunlark::platform {

// The body of an HTTPS GET of `url` with verified certificates, or nothing
// when it failed, took longer than a few seconds (name lookup included) or
// answered more than a short line.
std::optional<std::string> HttpsGetShort(const std::string& url);

// One POST of a body to an http:// or https:// address.
struct HttpPost {
  std::string url;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds time_limit{5};
  // A PEM file of further certificate authorities to trust; empty: the
  // system's own.
  std::string ca_file;
};

// Sends `request` with verified certificates and answers the reply's status;
// fails when no reply came within the time limit (connection, sending and
// reading each; the name lookup is not bounded, so callers run this off any
// path that must not wait).
Result<int> SendHttpPost(const HttpPost& request);

}  // namespace tunlark::platform
