#include "wireguard/wg_iptables.h"

namespace tunlark::wireguard {

std::string NetworkText(std::string_view address) { return std::string(address); }
Status ApplyWireGuardIPTablesRules(platform::Host&, const database::Server&) { return {}; }

}  // namespace tunlark::wireguard
