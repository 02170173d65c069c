/*
 * Installs the WireGuard tools by matching the ID in os-release against a table of distributions
 * and running the package commands listed there. The path is linear: read the file, extract the
 * ID, find the table entry, run its commands in order, then check that the tools are really there.
 * An unreadable file, an unknown ID, a failed last command or a failed final check each end it
 * with an error text.
 */
#include "cli/wginstall.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/console.h"
#include "platform/files.h"
#include "platform/text.h"
#include "wireguard/keys.h"

namespace tunlark::cli {
namespace {

using Command = std::vector<std::string>;

// The commands run in the order listed, and there must be at least one, since installWireGuard
// takes back() of the list.
struct Distribution {
  std::vector<std::string> ids;
  const char* line;
  std::vector<Command> commands;
};

// Built once on the first call and kept until exit, so the pointers FindDistribution returns into
// it stay valid.
const std::vector<Distribution>& Distributions() {
  static const std::vector<Distribution> table = {
      {{"debian", "ubuntu"},
       "📦 Установка для Debian/Ubuntu...",
       {{"apt", "update", "-qq"}, {"apt", "install", "-y", "wireguard", "wireguard-tools"}}},
      {{"centos", "rhel"},
       "📦 Установка для RHEL/CentOS...",
       {{"yum", "install", "-y", "epel-release"}, {"yum", "install", "-y", "wireguard-tools"}}},
      {{"fedora"}, "📦 Установка для Fedora...", {{"dnf", "install", "-y", "wireguard-tools"}}},
      {{"arch", "manjaro"},
       "📦 Установка для Arch Linux...",
       {{"pacman", "-Sy", "--noconfirm", "wireguard-tools"}}},
  };
  return table;
}

// The ID= value of os-release with its surrounding double quotes removed;
// nothing else is trimmed, so a CR of a Windows line end stays.
std::string DistributionID(std::string_view os_release) {
  for (const std::string& line : platform::Split(os_release, '\n')) {
    // The test is made at the start of the line, so VERSION_ID= does not match; ID="rhel" yields
    // rhel.
    if (!line.starts_with("ID=")) continue;
    std::string_view value = std::string_view(line).substr(3);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

const Distribution* FindDistribution(const std::string& id) {
  for (const Distribution& d : Distributions()) {
    for (const std::string& known : d.ids) {
      // An exact, case-sensitive match; ID_LIKE is not consulted.
      if (known == id) return &d;
    }
  }
  return nullptr;
}

}  // namespace

Status installWireGuard(platform::Host& host) {
  auto os_release = platform::ReadFile(host.paths.os_release);
  if (!os_release) return Fail("не удалось определить дистрибутив");
  const std::string id = DistributionID(*os_release);
  const Distribution* distribution = FindDistribution(id);
  if (distribution == nullptr) return Fail(fmt::format("дистрибутив {} не поддерживается", id));

  Println(distribution->line);
  // With two commands the loop below runs index 0 and back() is index 1; with one, as for Fedora,
  // the loop does nothing.
  const auto& commands = distribution->commands;
  // Only the last command decides; a failed preparation step (an index
  // update, a repository package) shows up there.
  for (size_t i = 0; i + 1 < commands.size(); ++i) {
    (void)host.Runner().Run(commands[i], platform::Capture::kNone);
  }
  auto last = host.Runner().Run(commands.back(), platform::Capture::kCombined);
  if (!last.ok()) {
    return Fail(fmt::format("ошибка установки: {}, output: {}", last.error->message, last.output));
  }
  // A zero exit from the package manager is not taken as proof; the tools must also be found.
  if (!wireguard::CheckWireGuardInstalled(host)) return Fail("WireGuard не найден после установки");
  return {};
}

}  // namespace tunlark::cli
