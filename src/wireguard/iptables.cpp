#include "wireguard/iptables.h"

namespace tunlark::wireguard {

platform::CommandResult RunIPTables(platform::Host&, const std::vector<std::string>&) { return {}; }
Status CleanIPTables(platform::Host&) { return {}; }
Status SetupBasicIPTables(platform::Host&) { return {}; }

}  // namespace tunlark::wireguard
