/*
 * Supplies the process-wide Host and falls back to HttpsGetShort when no `https_get` hook is set;
 * `runner` is static because the host keeps its address.
 */
#include "platform/host.h"

#include "platform/https.h"

namespace tunlark::platform {

std::optional<std::string> Host::HttpsGet(const std::string& url) const {
  return https_get ? https_get(url) : HttpsGetShort(url);
}

Host& RealHost() {
  static ProcessRunner runner;
  static Host host = [] {
    Host h;
    h.runner = &runner;
    h.echo_url = TUNLARK_IP_ECHO_URL;
    return h;
  }();
  return host;
}

}  // namespace tunlark::platform
