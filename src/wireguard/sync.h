#pragma once

#include <mutex>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

using database::Database;
using database::Server;

// Makes the host's WireGuard state match `db`; takes `db_lock` for the whole
// run and saves the database at the end. Always succeeds; failures are logged.
Status SyncWireGuardWithDatabase(platform::Host& host, Database& db, std::mutex& db_lock);

}  // namespace tunlark::wireguard
