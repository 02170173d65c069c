#pragma once

#include <string>
#include <string_view>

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

// The public key of `private_key`, from `wg pubkey` with the key on its input.
Result<std::string> PublicKeyOf(platform::Host& host, const std::string& private_key);

// A fresh WireGuard key pair from `wg genkey` and `wg pubkey`.
Result<KeyPair> GenerateKeys(platform::Host& host);

// The next client address of `server` ("10.8.0.7"), advancing its
// NextClientIP. Empty text, counter untouched, when the server's address is
// not "A.B.C.D/M". Host numbers run from 2 to 254 and skip the server's own;
// when none is left the result is an error and the counter is untouched.
Result<std::string> GetNextClientIP(Server& server);

}  // namespace tunlark::database
