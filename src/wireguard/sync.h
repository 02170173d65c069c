#pragma once

#include "database/guard.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

using database::Database;
using database::Server;

// Makes the host's WireGuard state match the database; holds its lock for
// the whole run and saves it at the end. Always succeeds; failures are logged.
Status SyncWireGuardWithDatabase(platform::Host& host, database::SharedDatabase& shared);

}  // namespace tunlark::wireguard
