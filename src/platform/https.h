#pragma once

#include <optional>
#include <string>

namespace tunlark::platform {

// The body of an HTTPS GET of `url` with verified certificates, or nothing
// when it failed, took longer than a few seconds (name lookup included) or
// answered more than a short line.
std::optional<std::string> HttpsGetShort(const std::string& url);

}  // namespace tunlark::platform
