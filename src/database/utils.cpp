/*
 * Answers each database utility with a fixed result and leaves the host and the server record
 * untouched: the fallible functions return an error, the two checks return false, and the lookups
 * return constants.
 */
#include "database/utils.h"

namespace tunlark::database {

bool CheckWireGuardInstalled(platform::Host&) { return false; }
Result<KeyPair> GenerateKeys(platform::Host&) { return Fail("not built yet"); }
Result<std::string> GetNextClientIP(Server&) { return Fail("not built yet"); }
std::string GetServerEndpoint(platform::Host&) { return GetLocalIP(); }
std::string GetLocalIP() { return "127.0.0.1"; }
std::string GetDefaultInterface(platform::Host&) { return "eth0"; }
Status EnableIPForwarding(platform::Host&) { return Fail("not built yet"); }
bool IsDottedIPv4(std::string_view) { return false; }

}  // namespace tunlark::database
