/*
 * Answers without touching the host or the server: WireGuard counts as absent, and both generators
 * return an error.
 */
#include "database/utils.h"

namespace tunlark::database {

bool CheckWireGuardInstalled(platform::Host&) { return false; }
Result<KeyPair> GenerateKeys(platform::Host&) { return Fail("not built yet"); }
Result<std::string> GetNextClientIP(Server&) { return Fail("not built yet"); }

}  // namespace tunlark::database
