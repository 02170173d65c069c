#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/models.h"
#include "platform/error.h"

namespace tunlark::database {

// Longest accepted server or client name and DNS text, in bytes.
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxDnsBytes = 128;

// True for the ports a socket can have: 1 to 65535.
bool IsValidPort(int64_t port);

// False when a server already uses the first two dotted parts of `address`.
bool IsNetworkAvailable(const Database& db, std::string_view address);

// No error when a server with `address` (mask included) and `port` may be
// created; else "подсеть должна быть /24", "недопустимая подсеть" (a first
// octet of 0, 127 or 224 to 255), "подсеть уже используется" or
// "порт N уже используется", in that order of checking.
Status ValidateServerConfig(const Database& db, std::string_view address, int64_t port);

// Logs one warning for each stored server and port forward whose port is
// outside 1 to 65535. Such records stay as they are; the reconciliation
// passes them over.
void ReportOutOfRangePorts(const Database& db);

}  // namespace tunlark::database
