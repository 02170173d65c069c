#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/validation.h"

namespace tunlark::server {

// Longest accepted text of each field, in bytes. They keep db.json, which is
// rewritten on every statistics pass, and every reply small.
struct FieldLimit {
  std::string_view label;  // as the error reply names the field
  size_t max_bytes;
};
inline constexpr FieldLimit kServerNameLimit{"Name", database::kMaxNameBytes};
inline constexpr FieldLimit kClientNameLimit{"Name", database::kMaxNameBytes};
inline constexpr FieldLimit kCommentLimit{"Comment", 256};
inline constexpr FieldLimit kDescriptionLimit{"Description", 128};
inline constexpr FieldLimit kDnsLimit{"DNS", database::kMaxDnsBytes};

// True when `value` fits `limit`; otherwise answers 400 "LABEL must be at
// most N bytes".
bool WithinLimit(httplib::Response& res, const std::string& value, const FieldLimit& limit);

// A port from a form field that parses and lies in 1 to 65535.
std::optional<int64_t> ValidPort(std::string_view text);

}  // namespace tunlark::server
