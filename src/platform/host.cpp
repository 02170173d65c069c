#include "platform/host.h"

namespace tunlark::platform {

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
