#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::server {

// Checks every record of a backup's config.json and db.json by the rules of
// the routes that create them: names, sizes, keys, addresses, subnets,
// ports, DNS, forwards that would take one of the host's own ports
// (`running_panel_port` is the port the panel listens on now). The error
// names the file, the record and its field, for example
// "db.json: servers[0]: interface: must be wg and a number".
// Every refusal is a kInvalid error.
Status CheckBackupConfig(const database::Config& config);
Status CheckBackupRecords(platform::Host& host, const database::Database& db,
                          const database::Config& config,
                          std::optional<int64_t> running_panel_port);

// Gives every server the PostUp and PostDown rules the panel writes for it
// on this host; `nat` is the host's default interface. A backup's own rules
// are never run.
void ReplaceInterfaceRules(database::Database& db, const std::string& nat);

}  // namespace tunlark::server
