#pragma once

#include <string>
#include <string_view>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// "10.8.0.1/24" -> "10.8.0.0/24"; text without a usable "." stays as it is.
std::string NetworkText(std::string_view address);

// Inserts the two FORWARD rules of the interface and appends its MASQUERADE
// rule. Always succeeds; each command's outcome is logged.
Status ApplyWireGuardIPTablesRules(platform::Host& host, const database::Server& server);

}  // namespace tunlark::wireguard
