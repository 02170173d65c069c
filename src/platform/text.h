#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunlark::platform {

// White space as the tools print it: blank, tab, line feed, CR, VT, FF.
std::string_view Trim(std::string_view text);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> Split(std::string_view text, char sep);

// Splits at runs of white space (no empty pieces).
std::vector<std::string> Fields(std::string_view text);

// The pieces with `sep` between each two.
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);

// One character decoded from the front of UTF-8 text.
struct Rune {
  char32_t value;  // kInvalidRune when the bytes are no valid character
  size_t length;   // bytes taken: 1 for an invalid byte
};
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the character at the front of non-empty `text`. A byte that does
// not start a valid, shortest-form sequence of a scalar value is one invalid
// character of its own.
Rune DecodeRune(std::string_view text);

// A decimal integer: an optional sign, then digits, within 64 bits, nothing else.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace tunlark::platform
