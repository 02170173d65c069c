#include "database/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "database/json.h"
#include "platform/files.h"

namespace tunlark::database {

std::string InitialPassword() { return TUNLARK_INITIAL_PASSWORD; }

Loaded<Config> LoadConfig(const platform::Paths& paths) {
  const auto file = paths.ConfigFile();
  // Only a file that is not there gets the defaults; any other failure to
  // examine it shows up as the read error below.
  struct stat st {};
  const bool missing = ::stat(file.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    Config config{"8080", "0.0.0.0", "admin", InitialPassword()};
    if (auto saved = SaveConfig(paths, config); !saved) return {std::nullopt, saved.error()};
    return {config, std::nullopt};
  }
  auto text = platform::ReadFile(file);
  if (!text) return {std::nullopt, text.error()};
  return ParseConfig(*text);
}

Status SaveConfig(const platform::Paths& paths, const Config& config) {
  return platform::WriteFileAtomic(paths.ConfigFile(), EncodeRecord(config, true), 0600);
}

Loaded<Database> LoadDatabase(const platform::Paths& paths) {
  auto text = platform::ReadFile(paths.DatabaseFile());
  if (!text) return {std::nullopt, text.error()};
  return ParseDatabase(*text);
}

Status SaveDatabase(const platform::Paths& paths, const Database& database) {
  return platform::WriteFileAtomic(paths.DatabaseFile(), EncodeRecord(database, true), 0600);
}

size_t RemoveLeftoverTemporaries(const platform::Paths& paths) {
  auto named = [](std::vector<std::string> names) {
    return [names = std::move(names)](std::string_view target) {
      return std::find(names.begin(), names.end(), target) != names.end();
    };
  };
  auto interface_config = [](std::string_view target) {
    // "wg" + number + ".conf", as interfaces are named.
    if (!target.starts_with("wg") || !target.ends_with(".conf")) return false;
    std::string_view number = target.substr(2, target.size() - 2 - 5);
    return !number.empty() &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  size_t removed = platform::RemoveAtomicLeftovers(
      paths.opt_dir, named({"config.json", "db.json", "config.json.before-restore",
                            "db.json.before-restore", "config.json.restore-new",
                            "db.json.restore-new", "restore.journal",
                            paths.InstalledBinary().filename()}));
  removed += platform::RemoveAtomicLeftovers(paths.wireguard_dir, interface_config);
  removed += platform::RemoveAtomicLeftovers(paths.unit_file.parent_path(),
                                             named({paths.unit_file.filename()}));
  return removed;
}

}  // namespace tunlark::database
