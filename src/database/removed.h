#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"
#include "platform/time.h"

namespace tunlark::database {

// Keeps a copy of the configuration file of interface `name` in the folder
// of removed copies (created 0700), as NAME-YYYYMMDD-HHMMSS.conf in local
// time with a -2, -3 ... before ".conf" when that name is taken; the copy is
// 0600 from its creation. Returns the copy's path; kNotFound when there is no
// file to keep. Nothing is written on any failure.
Result<std::filesystem::path> KeepRemovedCopy(const platform::Paths& paths, const std::string& name,
                                              const platform::Time& now);

// True for a name that KeepRemovedCopy gives: no folder part, ends in ".conf".
bool IsRemovedCopyName(std::string_view name);

// The kept copies' file names, newest first; none when the folder is missing.
std::vector<std::string> ListRemovedCopies(const platform::Paths& paths);

// The text of the kept copy `name`; kNotFound for a name that is not one.
Result<std::string> ReadRemovedCopy(const platform::Paths& paths, std::string_view name);

// The interface a kept copy was taken from: "wg0" of "wg0-20261221-195512.conf".
std::string RemovedCopyInterface(std::string_view name);

}  // namespace tunlark::database
