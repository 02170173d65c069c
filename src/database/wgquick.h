#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tunlark::database {

// Why a file is not a configuration the importer can read. `line` is the
// 1-based line it is about, or 0 for the file as a whole; the message comes
// in English (API replies) and Russian (console and page).
struct WgQuickError {
  int line = 0;
  std::string en;
  std::string ru;
};

// One setting the panel does not carry over, as the file has it.
struct WgQuickSetting {
  int line = 0;
  std::string key;
  std::string value;
};

struct WgQuickPeer {
  int line = 0;      // its [Peer] line
  std::string name;  // the comment line directly above [Peer], "" when none
  std::string public_key;
  std::vector<std::string> allowed_ips;  // each entry as written
  std::string preshared_key;             // "" when none
  std::vector<WgQuickSetting> dropped;   // Endpoint, PersistentKeepalive
};

// A wg-quick configuration as the importer reads it.
struct WgQuickConfig {
  int line = 0;  // the [Interface] line
  std::string private_key;
  std::vector<std::string> addresses;  // each entry as written
  int64_t listen_port = 0;
  std::string dns;                      // the DNS lines joined with ", "; "" when none
  std::vector<WgQuickSetting> dropped;  // MTU, the hooks and the other settings
  std::vector<WgQuickPeer> peers;       // in file order
};

// Reads a wg-quick configuration. Every key and section must be one the
// importer knows, every value well-formed (keys are base64 of 32 bytes,
// addresses IPv4 or IPv6 with an optional prefix, ports 1 to 65535), and the
// required keys present: PrivateKey, Address and ListenPort in [Interface],
// PublicKey and AllowedIPs in each [Peer]. The first fault found is returned.
std::expected<WgQuickConfig, WgQuickError> ParseWgQuick(std::string_view text);

// True for a WireGuard key's text: base64 of exactly 32 bytes.
bool IsWireGuardKey(std::string_view text);

// Text from a file as a message shows it: control bytes escaped, at most
// 40 bytes, cut at a character boundary.
std::string ShownText(std::string_view text);

// The longest configuration file the importer reads.
inline constexpr size_t kMaxWgQuickBytes = 256 * 1024;

}  // namespace tunlark::database
