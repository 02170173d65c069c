#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"

namespace tunlark::platform {

// Reads a whole file. A missing file gives ErrorCode::kNotFound.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces `path` in one step: a temporary file in the same folder, created
// with `mode`, is written, synced and renamed over the target, and the folder
// is synced. A failure leaves the old file as it was and no temporary behind.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Removes what WriteFileAtomic leaves behind when the process dies between
// creating its temporary file and renaming it: in `dir`, every file named
// TARGET + ".tmp" + 16 hexadecimal digits whose TARGET `is_target` accepts.
// Nothing else is touched. Returns how many files were removed.
size_t RemoveAtomicLeftovers(const std::filesystem::path& dir,
                             const std::function<bool(std::string_view target)>& is_target);

// Creates or truncates `path` (new files get `mode`) and writes `content`.
Status WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Deletes one file; a missing file is an error (kNotFound).
Status RemoveFile(const std::filesystem::path& path);

// True when `path` can be examined (lstat succeeds).
bool Exists(const std::filesystem::path& path);

// True when `path` can be examined through symbolic links (stat succeeds): a
// dangling link does not count.
bool CanStat(const std::filesystem::path& path);

// The path of the running executable, as /proc/self/exe resolves.
Result<std::string> ExecutablePath();

// "open PATH: reason" for the current errno, like the messages of the tools.
Error SystemError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace tunlark::platform
