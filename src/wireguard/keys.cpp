/*
 * Runs the wg command-line tool to make private keys and derive public ones. GenerateKeys hands
 * its new private key to PublicKeyOf and returns a pair only when both commands succeeded.
 */
#include "wireguard/keys.h"

#include "platform/text.h"
#include "wireguard/wg_tools.h"

namespace tunlark::wireguard {

bool CheckWireGuardInstalled(platform::Host& host) {
  return host.Runner().Run({"which", "wg"}, platform::Capture::kNone).ok();
}

Result<KeyPair> GenerateKeys(platform::Host& host) {
  auto priv = WgGenKey(host);
  if (!priv.ok()) return Fail(*priv.error);
  KeyPair keys;
  // The tool ends its output with a newline, which must not become part of the key.
  keys.PrivateKey = std::string(platform::Trim(priv.output));

  auto pub = PublicKeyOf(host, keys.PrivateKey);
  if (!pub) return Fail(pub.error());
  keys.PublicKey = std::move(*pub);
  return keys;
}

Result<std::string> PublicKeyOf(platform::Host& host, const std::string& private_key) {
  auto pub = WgPubKey(host, private_key);
  if (!pub.ok()) return Fail(*pub.error);
  return std::string(platform::Trim(pub.output));
}

}  // namespace tunlark::wireguard
