/*
 * Turns a client name into a file-name stem in one pass over its UTF-8 characters, then trims the
 * ends.
 */
#include "database/helpers.h"

#include <cstdint>

#include "platform/text.h"

namespace tunlark::database {
namespace {

// "ё" and "Ё" lie outside the contiguous Unicode ranges а-я and А-Я, so they are named separately.
bool IsKept(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (c >= U'а' && c <= U'я') || (c >= U'А' && c <= U'Я') || c == U'ё' || c == U'Ё';
}

}  // namespace

std::string SanitizeFilename(std::string_view name) {
  // Every character that is not kept becomes "_"; runs of "_" become one.
  std::string out;
  while (!name.empty()) {
    auto [rune, length] = platform::DecodeRune(name);
    // An underscore takes the other branch too, so that it joins a run: "a_ b" gives "a_b".
    if (IsKept(rune) && rune != '_') {
      out.append(name.substr(0, length));
    } else if (out.empty() || out.back() != '_') {
      out.push_back('_');
    }
    name.remove_prefix(length);
  }
  // Runs are already joined, so removing one "_" at each end is enough.
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "client" : out;
}

}  // namespace tunlark::database
