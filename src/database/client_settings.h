#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.h"
#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::database {

// At most this many networks in each list of a client's settings.
inline constexpr size_t kMaxSettingsNetworks = 32;

// An IPv4 network: the address as a number and the prefix length.
struct Ipv4Network {
  uint32_t base = 0;
  int prefix = 0;
  bool operator==(const Ipv4Network&) const = default;
};

// A network written in its canonical form, such as 192.168.1.0/24: a dotted
// address without leading zeros, a prefix of 0 to 32 and no host bits set.
std::optional<Ipv4Network> ParseCanonicalNetwork(std::string_view text);
std::string FormatNetwork(const Ipv4Network& network);
bool Overlaps(const Ipv4Network& a, const Ipv4Network& b);

// The network of a server's address with its mask: 10.8.0.0/24 for
// 10.8.0.1/24. Nothing for an address of another shape.
std::optional<Ipv4Network> ServerNetwork(const Server& server);

// A list field of a settings request: networks separated by commas or
// blanks, each canonical, none twice, at most kMaxSettingsNetworks. The
// error names `field`.
Result<std::vector<std::string>> ParseNetworkList(std::string_view field, std::string_view text);

// A client's DNS servers: a comma-separated list of IPv4 or IPv6 addresses
// and search domains, without line breaks, at most 128 bytes.
Status CheckDnsList(std::string_view text);

// Checks the networks behind `client` in `settings` against the database:
// none may be 0.0.0.0/0, overlap another of the list, any server's subnet
// or the networks behind another client. The error names the field.
Status CheckNetworksBehind(const Database& db, const Client& client,
                           const ClientSettings& settings);

// True when `network` overlaps a network behind some client: a new
// server's subnet there would take that client's traffic.
bool OverlapsClientNetworks(const Database& db, const Ipv4Network& network);

// Writes the client's settings; empty settings remove its row.
[[nodiscard]] Status SaveClientSettings(SideStore& store, std::string_view client_id,
                                        const ClientSettings& settings);

// Reads every stored row into the clients of `db` (the others get empty
// settings). A row that fails the checks the update route makes is left
// out with a log line, so that a hand-edited or restored store cannot
// reach a file or a command.
[[nodiscard]] Status AttachClientSettings(SideStore& store, Database& db);

}  // namespace tunlark::database
