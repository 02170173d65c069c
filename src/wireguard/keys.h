#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::wireguard {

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

}  // namespace tunlark::wireguard
