#include "wireguard/portforward.h"

namespace tunlark::wireguard {

Status AddPortForward(platform::Host&, Database&, Client&, int64_t, const std::string&,
                      const std::string&) {
  return Fail("not built yet");
}
Status RemovePortForward(platform::Host&, Client&, int64_t, const std::string&) {
  return Fail("not built yet");
}
void ApplyAllPortForwards(platform::Host&, const Client&) {}
void RemoveAllPortForwardRules(platform::Host&, const Client&) {}
Status applyPortForwardRules(platform::Host&, const Client&, int64_t, const std::string&) {
  return Fail("not built yet");
}
void removePortForwardRules(platform::Host&, const Client&, int64_t, const std::string&) {}

}  // namespace tunlark::wireguard
