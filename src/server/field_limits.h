#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/validation.h"
#include "platform/error.h"
#include "server/http_util.h"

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

// No error when `value` fits `limit` and holds no control character (a line
// break would start a new line in a log, a file or a reply); else "LABEL
// must be at most N bytes" or "LABEL must not contain control characters".
// Every writer of such a field checks it: the API's routes and a restore.
Status CheckField(std::string_view value, const FieldLimit& limit);

// Answers 400 with CheckField's message when `value` does not pass it.
Replied RequireFits(httplib::Response& res, std::string_view value, const FieldLimit& limit);

// A port from a form field: database::ParsePort.
std::optional<int64_t> ValidPort(std::string_view text);

}  // namespace tunlark::server
