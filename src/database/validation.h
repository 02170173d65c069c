#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "database/models.h"
#include "platform/error.h"

namespace tunlark::database {

// Longest accepted server or client name and DNS text, in bytes.
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxDnsBytes = 128;

// True for the ports a socket can have: 1 to 65535.
bool IsValidPort(int64_t port);

// A whole number written the one way: digits without a sign, a blank or a
// leading zero ("0" itself aside), or "-" and such digits. Anything else,
// "+80", " 80" or "080" among them, is nothing.
std::optional<int64_t> ParseWholeNumber(std::string_view text);

// A port field: a whole number as ParseWholeNumber reads it, from 1 to 65535.
std::optional<int64_t> ParsePort(std::string_view text);

// True for "wg" and a number ("wg0", "wg12"): the only names the panel gives
// its interfaces, and the only ones a path or a wg-quick argument is built
// from.
bool IsValidInterfaceName(std::string_view name);

// True when `text` holds a byte below 0x20 or 0x7F (line breaks, tabs, NUL).
bool HasControlCharacters(std::string_view text);

// No error when the name, comment or description `text` holds no control
// character; else "LABEL must not contain control characters".
Status CheckNoControlCharacters(std::string_view label, std::string_view text);

// False when a server already uses the first two dotted parts of `address`.
bool IsNetworkAvailable(const Database& db, std::string_view address);

// No error when a server with `address` (mask included) and `port` may be
// created; else "подсеть должна быть /24", "недопустимая подсеть" (a first
// octet of 0, 127 or 224 to 255), "адрес сервера не может быть адресом сети"
// (x.y.z.0) or "... широковещательным адресом" (x.y.z.255), "подсеть уже
// используется" or "порт N уже используется", in that order of checking.
Status ValidateServerConfig(const Database& db, std::string_view address, int64_t port);

// Logs one warning for each stored server and port forward whose port is
// outside 1 to 65535. Such records stay as they are; the reconciliation
// passes them over.
void ReportOutOfRangePorts(const Database& db);

}  // namespace tunlark::database
