#include "wireguard/server.h"

namespace tunlark::wireguard {

std::string InterfaceConfigText(const Server&, const Database&) { return {}; }
Result<Server> CreateServer(platform::Host&, const Database&, const std::string&, const std::string&,
                            int64_t, const std::string&) {
  return Fail("not built yet");
}
Status UpdateServerConfig(platform::Host&, const Server&, const Database&) { return Fail("not built yet"); }
Status ToggleServer(platform::Host&, Server&) { return Fail("not built yet"); }
Status DeleteServer(platform::Host&, const Server&) { return Fail("not built yet"); }

}  // namespace tunlark::wireguard
