#include "database/utils.h"

namespace tunlark::database {

std::string GetServerEndpoint(platform::Host&) { return GetLocalIP(); }
std::string GetLocalIP() { return "127.0.0.1"; }
std::string GetDefaultInterface(platform::Host&) { return "eth0"; }
Status EnableIPForwarding(platform::Host&) { return Fail("not built yet"); }
bool IsDottedIPv4(std::string_view) { return false; }

}  // namespace tunlark::database
