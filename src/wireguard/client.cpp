#include "wireguard/client.h"

namespace tunlark::wireguard {

Status addPeerToWireGuard(platform::Host&, const Server&, const Client&) { return Fail("not built yet"); }
Status removePeerFromWireGuard(platform::Host&, const Server&, const Client&) {
  return Fail("not built yet");
}
Result<Client> CreateClient(platform::Host&, Database&, const std::string&, const std::string&,
                            const std::string&) {
  return Fail("not built yet");
}
Status DeleteClient(platform::Host&, Database&, const std::string&) { return {}; }
Status ToggleClient(platform::Host&, Database&, Client&) { return {}; }
std::string ClientConfigText(const Server&, const Client&, std::string_view) { return {}; }
std::string GenerateClientConfig(platform::Host&, const Server&, const Client&) { return {}; }

}  // namespace tunlark::wireguard
