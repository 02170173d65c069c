#include "wireguard/sync.h"

namespace tunlark::wireguard {

Status startInterface(platform::Host&, const Server&, const Database&) { return Fail("not built yet"); }
Status stopInterface(platform::Host&, const std::string&) { return Fail("not built yet"); }
Status removeInterface(platform::Host&, const std::string&) { return Fail("not built yet"); }
Status clearAllPeers(platform::Host&, const std::string&) { return Fail("not built yet"); }

}  // namespace tunlark::wireguard
