/*
 * Turns the per-client speed limits of one server into tc and ip argument lists and runs them.
 * LimitedClients picks the limited clients for one direction and AppendHtb turns such a list into
 * a qdisc, classes and filters. ShapingCommands uses the pair twice: on the interface itself for
 * download and on the IFB device for upload. ApplyShaping clears first and then runs the list in
 * order, because later commands name devices and handles that earlier ones create.
 */
#include "wireguard/tc.h"

#include <fmt/format.h>

#include "platform/log.h"

namespace tunlark::wireguard {
namespace {

using Argv = std::vector<std::string>;

// The first class's minor number; the ones below stay free.
constexpr int kFirstClass = 0x10;

// One client's class: its address as "a.b.c.d/32", then the networks
// behind it, which share its rate.
struct Limited {
  std::vector<std::string> addresses;
  int64_t kbit;
};

// Picks the clients for one direction, in client-list order. A client with only a download limit
// is in one list and not the other, so its class number can differ between the two devices.
std::vector<Limited> LimitedClients(const database::Server& server, const database::Database& db,
                                    const database::Policies& policies, bool download) {
  std::vector<Limited> limited;
  for (const auto& client : db.Clients) {
    if (client.ServerID != server.ID || !client.Enabled || client.Address.empty()) continue;
    const auto speed = policies.SpeedOf(client.ID);
    const auto& kbit = download ? speed.down_kbit : speed.up_kbit;
    // No value means no limit in this direction, so the client gets no class here.
    if (!kbit) continue;
    std::vector<std::string> addresses = {client.Address + "/32"};
    addresses.insert(addresses.end(), client.Settings.Networks.begin(),
                     client.Settings.Networks.end());
    limited.push_back({std::move(addresses), *kbit});
  }
  return limited;
}

// An HTB root on `dev` with one class per limited address; `match` is "dst"
// or "src".
void AppendHtb(std::vector<Argv>& commands, const std::string& dev,
               const std::vector<Limited>& limited, const std::string& match) {
  commands.push_back({"tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "htb"});
  for (size_t i = 0; i < limited.size(); ++i) {
    // tc reads class numbers as hexadecimal, hence the {:x}: the first client gets 1:10 and the
    // seventeenth 1:20.
    const std::string classid = fmt::format("1:{:x}", kFirstClass + static_cast<int>(i));
    // With ceil equal to rate the class cannot borrow bandwidth above its limit.
    const std::string rate = fmt::format("{}kbit", limited[i].kbit);
    commands.push_back({"tc", "class", "add", "dev", dev, "parent", "1:", "classid", classid, "htb",
                        "rate", rate, "ceil", rate});
    // Each address gets its own filter, but they all lead to one class, so the client's networks
    // and its own address share a single rate.
    for (const auto& address : limited[i].addresses) {
      commands.push_back({"tc", "filter", "add", "dev", dev, "parent", "1:", "protocol", "ip",
                          "prio", "1", "u32", "match", "ip", match, address, "flowid", classid});
    }
  }
}

}  // namespace

std::string UploadDevice(const std::string& iface) { return "ifb-" + iface; }

// Uses the same selection as ShapingCommands, which does not look at server.Enabled itself.
bool WantsShaping(const database::Server& server, const database::Database& db,
                  const database::Policies& policies) {
  if (!server.Enabled) return false;
  return !LimitedClients(server, db, policies, true).empty() ||
         !LimitedClients(server, db, policies, false).empty();
}

// The device goes last, after the ingress qdisc whose filters redirect to it.
std::vector<Argv> ClearShapingCommands(const std::string& iface) {
  return {{"tc", "qdisc", "del", "dev", iface, "root"},
          {"tc", "qdisc", "del", "dev", iface, "ingress"},
          {"ip", "link", "del", UploadDevice(iface)}};
}

std::vector<Argv> ShapingCommands(const database::Server& server, const database::Database& db,
                                  const database::Policies& policies) {
  std::vector<Argv> commands;
  const auto down = LimitedClients(server, db, policies, true);
  if (!down.empty()) AppendHtb(commands, server.Interface, down, "dst");
  const auto up = LimitedClients(server, db, policies, false);
  if (up.empty()) return commands;
  const std::string ifb = UploadDevice(server.Interface);
  // The device must exist before the redirect filters below can name it.
  commands.push_back({"ip", "link", "add", ifb, "type", "ifb"});
  commands.push_back({"ip", "link", "set", ifb, "up"});
  AppendHtb(commands, ifb, up, "src");
  // The interface's root qdisc handles only outgoing packets. Arriving ones are caught here and
  // sent out through the IFB device, where HTB can shape them.
  commands.push_back({"tc", "qdisc", "add", "dev", server.Interface, "handle", "ffff:", "ingress"});
  for (const auto& client : up) {
    for (const auto& address : client.addresses) {
      // clang-format off
      commands.push_back({"tc", "filter", "add", "dev", server.Interface, "parent", "ffff:",
                          "protocol", "ip", "prio", "1", "u32", "match", "ip", "src", address,
                          "action", "mirred", "egress", "redirect", "dev", ifb});
      // clang-format on
    }
  }
  return commands;
}

// The clearing has to come first, since adding a root qdisc fails where one was already added.
// With no limited clients the command list is empty and only the clearing remains. A failed
// command does not stop the ones after it.
void ApplyShaping(platform::Host& host, const database::Server& server,
                  const database::Database& db, const database::Policies& policies) {
  ClearShaping(host, server.Interface);
  const auto commands = ShapingCommands(server, db, policies);
  for (const auto& argv : commands) {
    auto run = host.Runner().Run(argv, platform::Capture::kCombined);
    if (!run.ok()) {
      platform::Logf("    ⚠️  Команда {}: {} (output: {})", platform::FormatArgs(argv),
                     run.error->message, run.output);
    }
  }
  platform::Logf("    🚦 Ограничения скорости для {} обновлены", server.Interface);
}

void ClearShaping(platform::Host& host, const std::string& iface) {
  for (const auto& argv : ClearShapingCommands(iface)) {
    (void)host.Runner().Run(argv, platform::Capture::kNone);
  }
}

}  // namespace tunlark::wireguard
