#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.h"
#include "database/wgquick.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

using database::Database;
using database::Server;

// One peer of the file as the client it becomes.
struct ImportedPeer {
  int line = 0;  // its [Peer] line
  std::string name;
  std::string address;  // bare IPv4, in the server's /24
  std::string public_key;
};

// What importing a file would create, what keeps it from being imported and
// what it does not carry over. Texts are Russian, for the page and the console.
struct ImportPlan {
  std::string interface;
  std::string name;
  std::string address;  // with its mask
  int64_t listen_port = 0;
  std::string dns;
  std::string private_key;
  std::vector<ImportedPeer> peers;
  std::vector<std::string> conflicts;  // any one refuses the commit
  std::vector<std::string> losses;
};

// Plans the import of `config` beside the servers of `db`: the server takes
// the file's keys, address and port; its interface is `stem` (the file's
// name without ".conf") when that is a free "wgN", else the lowest free one;
// its name is `name`, or the interface when empty. Each peer becomes an
// enabled client without a private key, named by the comment above it.
// Runs nothing.
ImportPlan PlanImport(const platform::Paths& paths, const Database& db,
                      const database::WgQuickConfig& config, std::string_view stem,
                      const std::string& name);

// Creates the plan's server and clients as the create paths do, with the
// file's keys and port, and adds them to `db`. A plan with conflicts, a
// private key `wg pubkey` cannot read and a failed start change nothing
// (the new interface file is removed again).
Result<Server> CommitImport(platform::Host& host, Database& db, const ImportPlan& plan);

// The conflicts of a plan as one line.
std::string JoinConflicts(const ImportPlan& plan);

}  // namespace tunlark::wireguard
