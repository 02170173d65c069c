#include "database/store.h"

#include <sys/stat.h>

#include <cerrno>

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
  return platform::WriteFileAtomic(paths.ConfigFile(), EncodeJson(ToJson(config), true), 0600);
}

Loaded<Database> LoadDatabase(const platform::Paths& paths) {
  auto text = platform::ReadFile(paths.DatabaseFile());
  if (!text) return {std::nullopt, text.error()};
  return ParseDatabase(*text);
}

Status SaveDatabase(const platform::Paths& paths, const Database& database) {
  return platform::WriteFileAtomic(paths.DatabaseFile(), EncodeJson(ToJson(database), true), 0600);
}

}  // namespace tunlark::database
