/*
 * Keeps copies of removed interface configurations and lets them be listed, read and traced back
 * to their interface. KeepRemovedCopy builds the name from the interface, a time stamp and, if
 * needed, a counter; RemovedCopyInterface takes those parts off again from the right, so a change
 * to the name format must be made in both. IsRemovedCopyName is the common gate for listing and
 * reading. The folder itself is the only state.
 */
#include "database/removed.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>

#include "platform/files.h"

namespace tunlark::database {
namespace {

constexpr std::string_view kSuffix = ".conf";

// "20261221-195512" of a time, in its own offset.
std::string Stamp(const platform::Time& now) {
  const std::string text = platform::FormatRFC3339(now);  // 2026-12-21T19:55:12...
  std::string stamp;
  // The first 19 characters end at the seconds, so the offset is cut off:
  // "2026-12-21T19:55:12+03:00" gives "20261221-195512".
  for (char c : text.substr(0, 19)) {
    if (c != '-' && c != ':') stamp += c == 'T' ? '-' : c;
  }
  return stamp;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// `base` without a trailing "-DIGITS" of exactly `width` digits (any width
// when 0), or nothing when it has none.
std::optional<std::string_view> WithoutNumber(std::string_view base, size_t width) {
  // Searches from the right, so dashes inside an interface name survive: "my-wg-20261221" with
  // width 8 gives "my-wg".
  const size_t dash = base.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = base.substr(dash + 1);
  if (!AllDigits(digits) || (width != 0 && digits.size() != width)) return std::nullopt;
  return base.substr(0, dash);
}

Status MakeFolder(const std::filesystem::path& dir) {
  // The copies hold private keys: only root may even list them.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(platform::SystemError("mkdir", dir, errno));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> KeepRemovedCopy(const platform::Paths& paths, const std::string& name,
                                              const platform::Time& now) {
  // The source is read before the folder is made, so a missing configuration leaves no trace.
  auto text = platform::ReadFile(paths.InterfaceConfig(name));
  if (!text) return Fail(text.error());
  const std::filesystem::path dir = paths.RemovedDir();
  if (auto made = MakeFolder(dir); !made) return Fail(made.error());
  const std::string stem = name + "-" + Stamp(now);
  std::filesystem::path copy = dir / (stem + std::string(kSuffix));
  // Counting starts at 2 because the copy without a number is the first: a second removal of wg0
  // in the same second ends in "-2.conf".
  for (int n = 2; platform::Exists(copy); ++n) {
    copy = dir / (stem + "-" + std::to_string(n) + std::string(kSuffix));
  }
  if (auto written = platform::WriteFileAtomic(copy, *text, 0600); !written) {
    return Fail(written.error());
  }
  return copy;
}

bool IsRemovedCopyName(std::string_view name) {
  // Refusing "/" and NUL keeps a name inside the folder once joined to it; "../wg0.conf" fails.
  // The stamp is not required, so "wg0.conf" passes.
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && !name.starts_with('.') &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> ListRemovedCopies(const platform::Paths& paths) {
  // Sorted by write time rather than by the stamp in the name; a multimap, so copies with equal
  // times are all kept.
  std::multimap<std::filesystem::file_time_type, std::string, std::greater<>> by_time;
  std::error_code ec;
  // With an error code, a missing folder gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(paths.RemovedDir(), ec)) {
    const std::string name = entry.path().filename().string();
    // is_regular_file follows links, so a link to a regular file would pass it; the separate
    // symlink test rules that out.
    if (!IsRemovedCopyName(name) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    by_time.emplace(entry.last_write_time(ec), name);
  }
  std::vector<std::string> names;
  for (auto& [time, name] : by_time) names.push_back(std::move(name));
  return names;
}

Result<std::string> ReadRemovedCopy(const platform::Paths& paths, std::string_view name) {
  if (!IsRemovedCopyName(name)) {
    return Fail(ErrorCode::kNotFound, "no kept copy named " + std::string(name));
  }
  const std::filesystem::path path = paths.RemovedDir() / std::string(name);
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec) || !std::filesystem::is_regular_file(path, ec)) {
    return Fail(ErrorCode::kNotFound, "no kept copy named " + std::string(name));
  }
  return platform::ReadFile(path);
}

std::string RemovedCopyInterface(std::string_view name) {
  // The min keeps the subtraction from wrapping below zero for names shorter than ".conf".
  std::string_view base = name.substr(0, name.size() - std::min(name.size(), kSuffix.size()));
  if (auto numbered = WithoutNumber(base, 0); numbered) {
    // "-2" after the stamp, when two copies were kept within one second.
    if (auto time = WithoutNumber(*numbered, 6); time && WithoutNumber(*time, 8)) base = *numbered;
  }
  if (auto time = WithoutNumber(base, 6); time) {
    if (auto day = WithoutNumber(*time, 8); day) return std::string(*day);
  }
  // Without a stamp the whole base is taken as the interface: "wg0.conf" gives "wg0".
  return std::string(base);
}

}  // namespace tunlark::database
