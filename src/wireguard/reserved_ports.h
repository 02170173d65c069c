#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

// No error when forwarding `port` with `protocol` ("tcp", "udp" or "both")
// leaves the host its own services. Refused, in this order of checking:
// the panel's port for TCP ("порт N/tcp занят панелью управления"), a
// WireGuard server's listen port for UDP ("порт N/udp занят сервером
// WireGuard wgX"), and a port on which the host itself listens ("порт N/P
// прослушивается самим хостом"). `panel_port` is absent when the panel's
// setting is no number.
Status CheckHostPort(platform::Host& host, const database::Database& db,
                     std::optional<int64_t> panel_port, int64_t port, const std::string& protocol);

}  // namespace tunlark::wireguard
