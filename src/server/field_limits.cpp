/*
 * Checks form fields against byte limits and control characters; after kYes from RequireFits the
 * caller must stop, because the 400 is already written.
 */
#include "server/field_limits.h"

#include <fmt/format.h>

#include "database/validation.h"
#include "server/http_util.h"

namespace tunlark::server {

Status CheckField(std::string_view value, const FieldLimit& limit) {
  // Exactly max_bytes still passes. Length is reported before control characters.
  if (value.size() > limit.max_bytes) {
    return Fail(fmt::format("{} must be at most {} bytes", limit.label, limit.max_bytes));
  }
  return database::CheckNoControlCharacters(limit.label, value);
}

Replied RequireFits(httplib::Response& res, std::string_view value, const FieldLimit& limit) {
  auto checked = CheckField(value, limit);
  if (checked) return Replied::kNo;
  ErrorReply(res, 400, checked.error().message);
  return Replied::kYes;
}

std::optional<int64_t> ValidPort(std::string_view text) { return database::ParsePort(text); }

}  // namespace tunlark::server
