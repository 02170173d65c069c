#pragma once

#include <string>

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::database {

// True when `which wg` exits with status 0.
bool CheckWireGuardInstalled(platform::Host& host);

struct KeyPair {
  std::string PrivateKey;
  std::string PublicKey;
};

// A fresh WireGuard key pair from `wg genkey` and `wg pubkey`.
Result<KeyPair> GenerateKeys(platform::Host& host);

// The next client address of `server` ("10.8.0.7"), advancing its
// NextClientIP. Empty text, counter untouched, when the server's address is
// not "A.B.C.D/M". Host numbers run from 2 to 254 and skip the server's own;
// when none is left the result is an error and the counter is untouched.
Result<std::string> GetNextClientIP(Server& server);

// The host's public IPv4 address from the echo service, else GetLocalIP().
std::string GetServerEndpoint(platform::Host& host);

// The first non-loopback IPv4 address of the host, or "127.0.0.1".
std::string GetLocalIP();

// The interface of the default route, or "eth0" (logged).
std::string GetDefaultInterface(platform::Host& host);

// Switches IPv4 forwarding on and keeps it in /etc/sysctl.conf.
Status EnableIPForwarding(platform::Host& host);

// True when `text` is four decimal numbers 0 to 255 joined by "." and
// nothing else.
bool IsDottedIPv4(std::string_view text);

}  // namespace tunlark::database
