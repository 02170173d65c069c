/*
 * Checks, stores and reloads the per-client settings kept in the `client_settings` table of the
 * side store. Text becomes numbers in `ParseDotted` and `ParseNetworkOf`, and the canonical-form
 * and overlap checks work on those numbers. `SaveClientSettings` writes what it is given without
 * checking it, so the list, DNS and network checks have to run before it. `AttachClientSettings`
 * goes the other way: it reads the rows, runs the same checks and fills `Settings` of the clients
 * in memory. `CheckNetworksBehind` compares against those in-memory settings, so its answer is
 * only as complete as what has been attached.
 */
#include "database/client_settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/log.h"
#include "platform/probes.h"
#include "platform/text.h"

namespace tunlark::database {
namespace {

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. A prefix of 24
// shifts by 8 and gives 0xFFFFFF00.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

std::optional<uint32_t> ParseDotted(std::string_view text) {
  if (!platform::IsDottedIPv4(text)) return std::nullopt;
  uint32_t value = 0;
  for (const auto& part : platform::Split(text, '.')) value = value << 8 | std::stoul(part);
  return value;
}

// `inet_pton` returns 1 only for a complete, valid address, 0 for other text. The parsed bytes are
// not used.
bool IsAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// A search domain as resolv.conf takes it: labels of letters, digits and
// hyphens.
bool IsDomain(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (const auto& label : platform::Split(text, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    // The cast matters: `std::isalnum` is undefined for a negative `char`, which a non-ASCII byte
    // can be.
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
  }
  return true;
}

Status FieldError(std::string_view field, std::string_view text) {
  return Fail(fmt::format("Invalid {}: {}", field, text));
}

// One stored row as it was read.
struct StoredRow {
  // An empty optional means the field is not set. That differs from an empty text, which
  // `SettingsOfRow` keeps as a value for `dns`.
  std::optional<std::string> routes, dns, networks;
  std::optional<int64_t> mtu, keepalive;
};

Result<std::map<std::string, StoredRow>> ReadRows(SideStore& store) {
  std::map<std::string, StoredRow> rows;
  auto read = store.Transaction([&](SideDb& db) -> Status {
    auto select =
        db.Prepare("SELECT client_id, routes, dns, mtu, keepalive, networks FROM client_settings");
    if (!select) return Fail(select.error());
    return select->ForEach([&](const Statement& row) {
      // The members are filled in the order of the struct, not of the SELECT, so `networks` takes
      // column 5 before `mtu` takes column 3. A change to either order must be carried over to
      // these indexes.
      rows[row.Text(0)] = StoredRow{row.OptionalText(1), row.OptionalText(2), row.OptionalText(5),
                                    row.OptionalInt(3), row.OptionalInt(4)};
    });
  });
  if (!read) return Fail(read.error());
  return rows;
}

// The settings of one stored row, checked as the update route checks them.
Result<ClientSettings> SettingsOfRow(const StoredRow& row) {
  // The first bad field fails the whole row, so a client gets all of its stored settings or none
  // of them.
  ClientSettings settings;
  if (row.routes) {
    auto routes = ParseNetworkList("routes", *row.routes);
    if (!routes) return Fail(routes.error());
    settings.Routes = std::move(*routes);
  }
  if (row.dns) {
    // An empty text is kept as a set value and skips the list check, which refuses empty items.
    if (!row.dns->empty()) {
      if (auto dns = CheckDnsList(*row.dns); !dns) return Fail(dns.error());
    }
    settings.DNS = *row.dns;
  }
  if (row.mtu) {
    if (*row.mtu < 1280 || *row.mtu > 1500) return Fail("Invalid mtu");
    settings.MTU = row.mtu;
  }
  if (row.keepalive) {
    if (*row.keepalive < 1 || *row.keepalive > 65535) return Fail("Invalid keepalive");
    settings.Keepalive = row.keepalive;
  }
  if (row.networks) {
    auto networks = ParseNetworkList("networks", *row.networks);
    if (!networks) return Fail(networks.error());
    settings.Networks = std::move(*networks);
  }
  return settings;
}

// ADDRESS/PREFIX with host bits allowed.
std::optional<Ipv4Network> ParseNetworkOf(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto base = ParseDotted(text.substr(0, slash));
  std::string_view length = text.substr(slash + 1);
  // At most two digits are let through, so `std::stoi` below can neither throw nor overflow. A
  // leading zero is refused ("08") while a plain "0" passes, which leaves one spelling for each
  // prefix.
  if (!base || length.empty() || length.size() > 2 ||
      length.find_first_not_of("0123456789") != std::string_view::npos ||
      (length.size() > 1 && length[0] == '0')) {
    return std::nullopt;
  }
  int prefix = std::stoi(std::string(length));
  if (prefix > 32) return std::nullopt;
  return Ipv4Network{*base, prefix};
}

}  // namespace

std::optional<Ipv4Network> ParseCanonicalNetwork(std::string_view text) {
  auto network = ParseNetworkOf(text);
  if (!network || (network->base & ~MaskOf(network->prefix)) != 0) return std::nullopt;
  return network;
}

std::string FormatNetwork(const Ipv4Network& network) {
  uint32_t b = network.base;
  return fmt::format("{}.{}.{}.{}/{}", b >> 24, (b >> 16) & 255, (b >> 8) & 255, b & 255,
                     network.prefix);
}

bool Overlaps(const Ipv4Network& a, const Ipv4Network& b) {
  uint32_t mask = MaskOf(std::min(a.prefix, b.prefix));
  return (a.base & mask) == (b.base & mask);
}

// The prefix is range-checked as a 64-bit number before it is narrowed to `int` and used for a
// shift.
std::optional<Ipv4Network> ServerNetwork(const Server& server) {
  auto slash = server.Address.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto address = ParseDotted(std::string_view(server.Address).substr(0, slash));
  auto prefix = platform::ParseInt64(std::string_view(server.Address).substr(slash + 1));
  if (!address || !prefix || *prefix < 0 || *prefix > 32) return std::nullopt;
  int length = static_cast<int>(*prefix);
  return Ipv4Network{*address & MaskOf(length), length};
}

// An empty text gives an empty list, not an error. The returned items keep the text as it was
// written, which is already the canonical form.
Result<std::vector<std::string>> ParseNetworkList(std::string_view field, std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::vector<std::string> items = platform::Fields(spaced);
  if (items.size() > kMaxSettingsNetworks) {
    return Fail(fmt::format("Invalid {}: at most {} networks", field, kMaxSettingsNetworks));
  }
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (!ParseCanonicalNetwork(item)) {
      // A network with host bits set is named with the form it stands for.
      if (auto loose = ParseNetworkOf(item)) {
        Ipv4Network canonical{loose->base & MaskOf(loose->prefix), loose->prefix};
        return Fail(fmt::format("Invalid {}: {} is not written as a network, use {}", field, item,
                                FormatNetwork(canonical)));
      }
      // This item did not parse and may hold any bytes, so its control characters are escaped
      // before it goes into the message.
      return Fail(fmt::format("Invalid {}: {} is not an IPv4 network such as 192.168.1.0/24", field,
                              platform::EscapeControls(item)));
    }
    // Comparing text is enough to find duplicates, because a canonical network has just one
    // spelling.
    if (!seen.insert(item).second) {
      return Fail(fmt::format("Invalid {}: {} is listed twice", field, item));
    }
  }
  return items;
}

Status CheckDnsList(std::string_view text) {
  if (text.size() > 128) return FieldError("dns", "at most 128 bytes");
  std::vector<std::string> items = platform::Split(text, ',');
  for (const auto& raw : items) {
    std::string item(platform::Trim(raw));
    if (item.empty() || (!IsAddress(item) && !IsDomain(item))) {
      return FieldError("dns", fmt::format("{} is not an IP address or a domain",
                                           platform::EscapeControls(item)));
    }
  }
  return {};
}

// Stops at the first conflict. Each entry is tested against the earlier entries of the list, then
// the servers, then the other clients.
Status CheckNetworksBehind(const Database& db, const Client& client,
                           const ClientSettings& settings) {
  std::vector<Ipv4Network> own;
  for (const auto& text : settings.Networks) {
    auto network = ParseCanonicalNetwork(text);
    if (!network) return FieldError("networks", text + " is not an IPv4 network");
    if (network->prefix == 0) {
      return FieldError("networks",
                        text + " would route all of the server's traffic to the client");
    }
    for (const auto& other : own) {
      if (Overlaps(*network, other)) {
        return FieldError("networks", fmt::format("{} overlaps {}", text, FormatNetwork(other)));
      }
    }
    for (const auto& server : db.Servers) {
      auto subnet = ServerNetwork(server);
      // A server whose address gives no network is skipped, as there is nothing to compare with.
      if (subnet && Overlaps(*network, *subnet)) {
        return FieldError(
            "networks", fmt::format("{} overlaps the subnet {} of server \"{}\"", text,
                                    FormatNetwork(*subnet), platform::EscapeControls(server.Name)));
      }
    }
    for (const auto& other : db.Clients) {
      // The client's current networks are passed over, so saving the same list again does not
      // clash with itself.
      if (other.ID == client.ID) continue;
      for (const auto& taken : other.Settings.Networks) {
        auto behind = ParseCanonicalNetwork(taken);
        if (behind && Overlaps(*network, *behind)) {
          return FieldError(
              "networks", fmt::format("{} overlaps {}, a network behind client \"{}\"", text, taken,
                                      platform::EscapeControls(other.Name)));
        }
      }
    }
    // An entry joins `own` after it has passed, so each pair within the list is compared once and
    // an entry never meets itself.
    own.push_back(*network);
  }
  return {};
}

// Disabled clients count too: their networks stay reserved while they are switched off.
bool OverlapsClientNetworks(const Database& db, const Ipv4Network& network) {
  for (const auto& client : db.Clients) {
    for (const auto& text : client.Settings.Networks) {
      auto behind = ParseCanonicalNetwork(text);
      if (behind && Overlaps(network, *behind)) return true;
    }
  }
  return false;
}

Status SaveClientSettings(SideStore& store, std::string_view client_id,
                          const ClientSettings& settings) {
  return store.Transaction([&](SideDb& db) -> Status {
    if (settings.Empty()) {
      auto remove = db.Prepare("DELETE FROM client_settings WHERE client_id = ?1");
      if (!remove) return Fail(remove.error());
      return remove->Bind(1, client_id).Run();
    }
    // The whole row is replaced, so `settings` must be the complete set and not just the changed
    // fields; whatever is unset is stored as NULL.
    auto upsert = db.Prepare(
        "INSERT OR REPLACE INTO client_settings (client_id, routes, dns, mtu, keepalive, "
        "networks) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!upsert) return Fail(upsert.error());
    upsert->Bind(1, client_id);
    // The comma-joined form is one that `ParseNetworkList` reads back.
    auto text_or_null = [&](int index, const std::vector<std::string>& list) {
      if (list.empty()) {
        upsert->BindNull(index);
      } else {
        upsert->Bind(index, std::string_view(platform::Join(list, ",")));
      }
    };
    text_or_null(2, settings.Routes);
    // Three states are stored: NULL for not set, an empty text for set to nothing, and a list.
    if (settings.DNS) {
      upsert->Bind(3, std::string_view(*settings.DNS));
    } else {
      upsert->BindNull(3);
    }
    upsert->Bind(4, settings.MTU).Bind(5, settings.Keepalive);
    text_or_null(6, settings.Networks);
    return upsert->Run();
  });
}

Status AttachClientSettings(SideStore& store, Database& db) {
  auto rows = ReadRows(store);
  // Settings are cleared before the read error is looked at, so a failed read leaves no old values
  // behind. It also keeps networks from an earlier load out of the overlap check below.
  for (auto& client : db.Clients) client.Settings = ClientSettings{};
  if (!rows) return Fail(rows.error());
  for (auto& client : db.Clients) {
    auto row = rows->find(client.ID);
    if (row == rows->end()) continue;
    auto settings = SettingsOfRow(row->second);
    if (settings) {
      // Networks are checked against the clients attached so far: of two
      // that overlap, the earlier client keeps its own.
      if (auto free = CheckNetworksBehind(db, client, *settings); !free) {
        // The conflict is put into `settings`, so both kinds of refusal share the log line below.
        settings = Result<ClientSettings>(std::unexpected(free.error()));
      }
    }
    if (!settings) {
      platform::Logf(
          "⚠️  Настройки клиента {} в tunlark.db не приняты: {}",
          platform::EscapeControls(client.Name), settings.error().message);
      // A refused row leaves this client with empty settings and does not fail the call.
      continue;
    }
    client.Settings = std::move(*settings);
  }
  return {};
}

}  // namespace tunlark::database
