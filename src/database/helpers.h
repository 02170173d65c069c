#pragma once

#include <string>
#include <string_view>

namespace tunlark::database {

// A file-name stem from a client name: ASCII letters and digits, "_" and
// Cyrillic letters kept, runs of anything else one "_", none at the ends;
// "client" when nothing is left.
std::string SanitizeFilename(std::string_view name);

}  // namespace tunlark::database
