/*
 * Loads and saves the configuration and the database as JSON text, makes initial passwords and
 * clears away what interrupted writes left behind. Both saves encode the whole record and replace
 * the file through WriteFileAtomic with mode 0600; both loads read the whole text and hand it to a
 * parser, passing a read failure on as the error half of Loaded. The two files differ when absent:
 * a missing configuration is created with defaults, while a missing database is reported as an
 * error.
 */
#include "database/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "database/json.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace tunlark::database {

namespace {

// Only a file that is not there gets the defaults; any other failure to
// examine it shows up when it is read.
bool ConfigMissing(const platform::Paths& paths) {
  struct stat st {};
  // errno has a meaning only after stat has failed, so the return value must be tested first.
  return ::stat(paths.ConfigFile().c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string InitialPassword() { return TUNLARK_INITIAL_PASSWORD; }

std::string RandomPassword() {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 248 up are dropped: 248 is the largest multiple of 62 below
  // 256, so every character is equally likely.
  constexpr unsigned kUnbiased = 256 - 256 % kAlphabet.size();
  std::string password;
  while (password.size() < 20) {
    // A round may lose bytes to the limit of 248, so the outer loop draws again until 20
    // characters are there; the size test inside drops what a round has left over. Byte 247 gives
    // 247 % 62 = 61, the last character, '9'.
    for (unsigned char byte : platform::RandomBytes(32)) {
      if (byte < kUnbiased && password.size() < 20) password += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return password;
}

Result<bool> CreateConfig(const platform::Paths& paths, const std::string& password) {
  // False also covers a file that exists but could not be examined, so such a file is not
  // replaced.
  if (!ConfigMissing(paths)) return false;
  if (auto saved = SaveConfig(paths, Config{"8080", "0.0.0.0", "admin", password}); !saved) {
    return Fail(saved.error());
  }
  return true;
}

Loaded<Config> LoadConfig(const platform::Paths& paths) {
  if (ConfigMissing(paths)) {
    Config config{"8080", "0.0.0.0", "admin", InitialPassword()};
    // Defaults that could not be written are not handed out, so a caller does not go on with a
    // password that is not on disk.
    if (auto saved = SaveConfig(paths, config); !saved) return {std::nullopt, saved.error()};
    return {config, std::nullopt};
  }
  const auto file = paths.ConfigFile();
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
    // The returned lambda owns the list, because it outlives the call that made it.
    return [names = std::move(names)](std::string_view target) {
      return std::find(names.begin(), names.end(), target) != names.end();
    };
  };
  auto interface_config = [](std::string_view target) {
    // "wg" + number + ".conf", as interfaces are named.
    if (!target.starts_with("wg") || !target.ends_with(".conf")) return false;
    // 2 and 5 are the lengths of "wg" and ".conf". The two cannot overlap, so the subtraction does
    // not wrap: "wg12.conf" leaves "12", and "wg.conf" leaves nothing and is refused below.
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
