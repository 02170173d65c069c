#include "database/helpers.h"

#include <cstdint>

namespace tunlark::database {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 character at the front of `text` and returns it with its
// length. A byte that does not start a valid, shortest-form sequence counts
// as one character of its own.
std::pair<char32_t, size_t> DecodeRune(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length;
  char32_t rune;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (text.size() < length) return {kInvalid, 1};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalid, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kInvalid, 1};
  return {rune, length};
}

bool IsKept(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (c >= U'а' && c <= U'я') || (c >= U'А' && c <= U'Я') || c == U'ё' || c == U'Ё';
}

}  // namespace

std::string SanitizeFilename(std::string_view name) {
  // Every character that is not kept becomes "_"; runs of "_" become one.
  std::string out;
  while (!name.empty()) {
    auto [rune, length] = DecodeRune(name);
    if (IsKept(rune) && rune != '_') {
      out.append(name.substr(0, length));
    } else if (out.empty() || out.back() != '_') {
      out.push_back('_');
    }
    name.remove_prefix(length);
  }
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "client" : out;
}

}  // namespace tunlark::database
