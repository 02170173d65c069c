#include "wireguard/sync.h"

namespace tunlark::wireguard {

Status SyncWireGuardWithDatabase(platform::Host&, Database&, std::mutex&) { return {}; }

}  // namespace tunlark::wireguard
