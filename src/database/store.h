#pragma once

#include "database/models.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tunlark::database {

// The initial panel password written into a new config.json.
std::string InitialPassword();

// A password of 20 letters and digits from the kernel's secure source.
std::string RandomPassword();

// Reads config.json, creating it with the defaults when it does not exist.
Loaded<Config> LoadConfig(const platform::Paths& paths);
// Creates config.json with the defaults and `password` when it does not
// exist; true when it wrote the file. Any other file is left as it is.
Result<bool> CreateConfig(const platform::Paths& paths, const std::string& password);
// Replaces config.json (mode 0600).
Status SaveConfig(const platform::Paths& paths, const Config& config);

// Reads db.json; a missing file is an error (code kNotFound).
Loaded<Database> LoadDatabase(const platform::Paths& paths);
// Replaces db.json (mode 0600) in one step.
Status SaveDatabase(const platform::Paths& paths, const Database& database);

// Removes the temporary files that a replacing write killed half-way leaves
// in the folders the program writes: config.json, db.json, their copies kept
// by a restore and the installed binary in opt_dir, wgN.conf in
// wireguard_dir, the unit file in its folder.
// Returns how many were removed. Run only while no other instance writes.
size_t RemoveLeftoverTemporaries(const platform::Paths& paths);

}  // namespace tunlark::database
