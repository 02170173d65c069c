/*
 * Parses, prints and stores the network policies: isolated servers, per-client access rules and
 * per-client speed limits. Rules pass through a canonical form: ParseAccessRule accepts several
 * spellings, AccessRule::Text writes one, and that text is what SaveAccessRules stores.
 * LoadPolicies reads the tables leniently, leaving out values it cannot use, while CheckPolicies
 * reports the first bad one as an error. The save functions each replace a single server's or
 * client's setting in one transaction.
 */
#include "database/client_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/log.h"

namespace tunlark::database {
namespace {

constexpr std::string_view kShape = "use CIDR, CIDR:port or CIDR:port/tcp|udp";

// A decimal number of at most `digits` digits without a leading zero.
std::optional<int64_t> Number(std::string_view text, size_t digits) {
  // The length cap also keeps the sum below far from overflow, since the callers allow at most
  // five digits.
  if (text.empty() || text.size() > digits) return std::nullopt;
  // A lone 0 is accepted; 01 is not.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "a.b.c.d" or "a.b.c.d/n" as the canonical network text. Leading zeros are
// refused: some readers take them as octal.
std::optional<std::string> ParseNetwork(std::string_view text) {
  // An address without a slash is a single host, the same as /32.
  int64_t prefix = 32;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto bits = Number(text.substr(slash + 1), 2);
    if (!bits || *bits > 32) return std::nullopt;
    prefix = *bits;
    text = text.substr(0, slash);
  }
  uint32_t address = 0;
  int parts = 0;
  for (size_t start = 0; parts < 4; ++parts) {
    size_t dot = text.find('.', start);
    std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto octet = Number(piece, 3);
    if (!octet || *octet > 255) return std::nullopt;
    address = (address << 8) | static_cast<uint32_t>(*octet);
    if (dot == std::string_view::npos) {
      // The break skips the loop's own increment, so the last octet is counted here.
      ++parts;
      break;
    }
    start = dot + 1;
  }
  // The dot count catches what the loop leaves unread: 1.2.3.4.5 also ends with four parts, but
  // has four dots. Too short an address, such as 1.2.3, fails on the parts.
  if (parts != 4 || std::count(text.begin(), text.end(), '.') != 3) return std::nullopt;
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  address &= mask;
  return fmt::format("{}.{}.{}.{}/{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255, prefix);
}

std::optional<int64_t> Port(std::string_view text) {
  auto port = Number(text, 5);
  // Port 0 must be refused, because port_from == 0 in a rule means that it covers no particular
  // port.
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return port;
}

}  // namespace

// The inverse of ParseAccessRule for the rules it produces: parsing this text gives the same rule
// again. A range of one port is written as that port alone, so 80-80 comes out as 80.
std::string AccessRule::Text() const {
  std::string text = network;
  if (port_from == 0) return text;
  text += fmt::format(":{}", port_from);
  if (port_to != port_from) text += fmt::format("-{}", port_to);
  if (!protocol.empty()) text += "/" + protocol;
  return text;
}

Result<AccessRule> ParseAccessRule(std::string_view text) {
  auto fail = [text](std::string_view why) {
    return Fail(fmt::format("entry \"{}\": {}", text, why));
  };
  AccessRule rule;
  std::string_view network = text, ports;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    network = text.substr(0, colon);
    ports = text.substr(colon + 1);
    if (ports.empty()) return fail("a port must follow \":\"");
  }
  auto parsed = ParseNetwork(network);
  if (!parsed) return fail(fmt::format("not an IPv4 address or network; {}", kShape));
  rule.network = *parsed;
  if (ports.empty()) return rule;

  if (auto slash = ports.find('/'); slash != std::string_view::npos) {
    rule.protocol = std::string(ports.substr(slash + 1));
    // A slash with nothing after it fails here too; leaving the protocol open means leaving out
    // the slash.
    if (rule.protocol != "tcp" && rule.protocol != "udp") {
      return fail("the protocol must be tcp or udp");
    }
    ports = ports.substr(0, slash);
  }
  // A single port is a range whose two ends are equal.
  std::string_view from = ports, to = ports;
  if (auto dash = ports.find('-'); dash != std::string_view::npos) {
    from = ports.substr(0, dash);
    to = ports.substr(dash + 1);
  }
  auto first = Port(from), last = Port(to);
  if (!first || !last) return fail("a port must be a number from 1 to 65535, or a range a-b");
  if (*first > *last) return fail("a port range must not end before it starts");
  rule.port_from = static_cast<int>(*first);
  rule.port_to = static_cast<int>(*last);
  return rule;
}

// One bad entry fails the whole text, and no partial list is returned. Text without entries gives
// an empty list, not an error.
Result<std::vector<AccessRule>> ParseAccessRules(std::string_view text) {
  std::vector<AccessRule> rules;
  size_t i = 0;
  auto separator = [](char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    // Reached with nothing collected when the text ends in separators.
    if (start == i) break;
    auto rule = ParseAccessRule(text.substr(start, i - start));
    if (!rule) return Fail(rule.error());
    if (std::find(rules.begin(), rules.end(), *rule) == rules.end()) rules.push_back(*rule);
  }
  return rules;
}

// A null result means the client has no entry at all, which differs from an entry with an empty
// list. The pointer leads into this object's map and is valid only as long as that entry is.
const std::vector<AccessRule>* Policies::RulesOf(const std::string& client_id) const {
  auto it = rules.find(client_id);
  return it == rules.end() ? nullptr : &it->second;
}

SpeedLimit Policies::SpeedOf(const std::string& client_id) const {
  auto it = speeds.find(client_id);
  return it == speeds.end() ? SpeedLimit{} : it->second;
}

Result<Policies> LoadPolicies(SideStore& store) {
  Policies policies;
  auto read = store.Transaction([&](SideDb& db) -> Status {
    auto servers =
        db.ForEachRow("SELECT server_id FROM server_isolation",
                      [&](const Statement& row) { policies.isolated_servers.insert(row.Text(0)); });
    if (!servers) return servers;
    auto rules = db.ForEachRow(
        "SELECT client_id, rule FROM client_access_rules ORDER BY client_id, position",
        [&](const Statement& row) {
          // The entry is created before the rule is parsed, so a client whose stored rules all
          // fail to parse still shows up in RulesOf, with an empty list.
          auto& list = policies.rules[row.Text(0)];
          if (auto rule = ParseAccessRule(row.Text(1))) list.push_back(*rule);
        });
    if (!rules) return rules;
    auto kbit = [](const Statement& row, int column) -> std::optional<int64_t> {
      auto value = row.OptionalInt(column);
      // A value out of range counts as no limit in that direction; the other direction is kept.
      if (value && (*value < 1 || *value > kMaxSpeedKbit)) return std::nullopt;
      return value;
    };
    return db.ForEachRow("SELECT client_id, down_kbit, up_kbit FROM client_speed_limits",
                         [&](const Statement& row) {
                           SpeedLimit limit{kbit(row, 1), kbit(row, 2)};
                           if (!limit.Empty()) policies.speeds[row.Text(0)] = limit;
                         });
  });
  if (!read) return Fail(read.error());
  return policies;
}

Status CheckPolicies(SideStore& store) {
  return store.Transaction([&](SideDb& db) -> Status {
    auto rules = db.ForEachRow(
        "SELECT client_id, rule FROM client_access_rules", [](const Statement& row) -> Status {
          const std::string text = row.Text(1);
          auto rule = ParseAccessRule(text);
          if (rule && rule->Text() == text) return {};
          return Fail(
              fmt::format("client_access_rules: client {}: rule {} is not one the panel writes",
                          platform::EscapeControls(row.Text(0)), platform::EscapeControls(text)));
        });
    if (!rules) return rules;
    return db.ForEachRow(
        "SELECT client_id, down_kbit, up_kbit FROM client_speed_limits",
        [](const Statement& row) -> Status {
          for (int column : {1, 2}) {
            auto kbit = row.OptionalInt(column);
            // An absent value is fine, as it means that direction has no limit.
            if (kbit && (*kbit < 1 || *kbit > kMaxSpeedKbit)) {
              return Fail(fmt::format("client_speed_limits: client {}: {} kbit/s is out of range",
                                      platform::EscapeControls(row.Text(0)), *kbit));
            }
          }
          return {};
        });
  });
}

Status SaveIsolation(SideStore& store, std::string_view server_id, bool isolated) {
  return store.Transaction([&](SideDb& db) -> Status {
    auto statement =
        db.Prepare(isolated ? "INSERT OR IGNORE INTO server_isolation (server_id) VALUES (?1)"
                            : "DELETE FROM server_isolation WHERE server_id = ?1");
    if (!statement) return Fail(statement.error());
    return statement->Bind(1, server_id).Run();
  });
}

Status SaveAccessRules(SideStore& store, std::string_view client_id,
                       const std::vector<AccessRule>& rules) {
  return store.Transaction([&](SideDb& db) -> Status {
    // The old list goes first, so a shorter new one leaves no rows behind, and an empty one simply
    // clears the client's rules.
    auto remove = db.Prepare("DELETE FROM client_access_rules WHERE client_id = ?1");
    if (!remove) return Fail(remove.error());
    if (auto removed = remove->Bind(1, client_id).Run(); !removed) return removed;
    auto insert = db.Prepare(
        "INSERT INTO client_access_rules (client_id, position, rule) VALUES (?1, ?2, ?3)");
    if (!insert) return Fail(insert.error());
    for (size_t i = 0; i < rules.size(); ++i) {
      // The one prepared statement serves each rule, and SQLite takes new bindings only after a
      // reset.
      insert->Reset();
      const std::string text = rules[i].Text();
      // The index is stored as position, which LoadPolicies sorts by to restore the order of the
      // list.
      if (auto done =
              insert->Bind(1, client_id).Bind(2, static_cast<int64_t>(i)).Bind(3, text).Run();
          !done) {
        return done;
      }
    }
    return {};
  });
}

Status SaveSpeedLimit(SideStore& store, std::string_view client_id, const SpeedLimit& limit) {
  return store.Transaction([&](SideDb& db) -> Status {
    // A limit with neither direction set is stored as no row, and SpeedOf then answers with a
    // default SpeedLimit.
    if (limit.Empty()) {
      auto remove = db.Prepare("DELETE FROM client_speed_limits WHERE client_id = ?1");
      if (!remove) return Fail(remove.error());
      return remove->Bind(1, client_id).Run();
    }
    auto upsert = db.Prepare(
        "INSERT OR REPLACE INTO client_speed_limits (client_id, down_kbit, up_kbit) "
        "VALUES (?1, ?2, ?3)");
    if (!upsert) return Fail(upsert.error());
    // Both columns are written together, so a direction left unset here replaces an earlier value
    // instead of keeping it.
    return upsert->Bind(1, client_id).Bind(2, limit.down_kbit).Bind(3, limit.up_kbit).Run();
  });
}

}  // namespace tunlark::database
