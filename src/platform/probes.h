#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::platform {

// The host's public IPv4 address from the echo service, else GetLocalIP().
std::string GetServerEndpoint(platform::Host& host);

// The first non-loopback IPv4 address of the host, or "127.0.0.1".
std::string GetLocalIP();

// The address the panel is shown under: the local address, or the public one
// when the host has none but loopback.
std::string PanelAddress(platform::Host& host);

// The interface of the default route, or "eth0" (logged).
std::string GetDefaultInterface(platform::Host& host);

// Switches IPv4 forwarding on and keeps it in /etc/sysctl.conf.
Status EnableIPForwarding(platform::Host& host);

// True when `text` is four decimal numbers 0 to 255 joined by "." and
// nothing else.
bool IsDottedIPv4(std::string_view text);

}  // namespace tunlark::platform
