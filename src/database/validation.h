#pragma once

#include <cstdint>
#include <string_view>

#include "database/models.h"
#include "platform/error.h"

namespace tunlark::database {

// False when a server already uses the first two dotted parts of `address`.
bool IsNetworkAvailable(const Database& db, std::string_view address);

// No error when a server with `address` (mask included) and `port` may be
// created; else "подсеть должна быть /24", "подсеть уже используется" or
// "порт N уже используется", in that order of checking.
Status ValidateServerConfig(const Database& db, std::string_view address, int64_t port);

}  // namespace tunlark::database
