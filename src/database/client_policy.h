#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/models.h"
#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::database {

// One destination a client may reach: a network, optionally narrowed to a
// port or port range and to one protocol.
struct AccessRule {
  std::string network;   // canonical "a.b.c.d/n", host bits cleared
  int port_from = 0;     // 0: every port
  int port_to = 0;       // == port_from for a single port
  std::string protocol;  // "", "tcp" or "udp"; "" with a port means both

  // The rule as it is stored and shown: "192.0.2.0/24", "192.0.2.2/32:80",
  // "192.0.2.2/32:8000-8100/tcp".
  std::string Text() const;
  bool operator==(const AccessRule&) const = default;
};

// Reads "CIDR", "CIDR:port" or "CIDR:port/tcp|udp" (a bare address is a /32;
// a port may be a range "a-b" of 1 to 65535). The error says what is wrong,
// in English.
Result<AccessRule> ParseAccessRule(std::string_view text);

// Reads a whole list: entries separated by line breaks, commas or blanks.
// The error names the first bad entry.
Result<std::vector<AccessRule>> ParseAccessRules(std::string_view text);

// A client's speed limits in kbit/s (1000 bit/s); none when empty.
struct SpeedLimit {
  std::optional<int64_t> down_kbit;
  std::optional<int64_t> up_kbit;
  bool Empty() const { return !down_kbit && !up_kbit; }
  bool operator==(const SpeedLimit&) const = default;
};

// The largest speed limit taken: 10 Gbit/s.
inline constexpr int64_t kMaxSpeedKbit = 10'000'000;

// Who may reach what, and how fast, as tunlark.db holds it.
struct Policies {
  std::set<std::string> isolated_servers;  // server ids
  // A client with an entry is restricted to its rules, even when the entry
  // holds none that could be read (a damaged row must not open it up).
  std::map<std::string, std::vector<AccessRule>> rules;
  std::map<std::string, SpeedLimit> speeds;  // client ids; no empty entries

  const std::vector<AccessRule>* RulesOf(const std::string& client_id) const;
  SpeedLimit SpeedOf(const std::string& client_id) const;
};

// Everything stored. Rows that do not read as valid are passed over (a rule)
// or read as no limit (a speed).
[[nodiscard]] Result<Policies> LoadPolicies(SideStore& store);
// No error when every stored rule and speed limit reads as valid and is in
// the form the panel writes (a backup's store is held to this before it is
// used); else the table, the client and what is wrong.
[[nodiscard]] Status CheckPolicies(SideStore& store);

[[nodiscard]] Status SaveIsolation(SideStore& store, std::string_view server_id, bool isolated);
// An empty list removes the client's restriction.
[[nodiscard]] Status SaveAccessRules(SideStore& store, std::string_view client_id,
                                     const std::vector<AccessRule>& rules);
// An empty limit removes the client's row.
[[nodiscard]] Status SaveSpeedLimit(SideStore& store, std::string_view client_id,
                                    const SpeedLimit& limit);

}  // namespace tunlark::database
