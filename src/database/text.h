#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunlark::database {

// White space as the tools print it: blank, tab, line feed, CR, VT, FF.
std::string_view Trim(std::string_view text);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> Split(std::string_view text, char sep);

// Splits at runs of white space (no empty pieces).
std::vector<std::string> Fields(std::string_view text);

// A decimal integer: an optional sign, then digits, within 64 bits, nothing else.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace tunlark::database
