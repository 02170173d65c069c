#include "server/field_limits.h"

#include <fmt/format.h>

#include "database/validation.h"
#include "platform/text.h"
#include "server/http_util.h"

namespace tunlark::server {

bool WithinLimit(httplib::Response& res, const std::string& value, const FieldLimit& limit) {
  if (value.size() <= limit.max_bytes) return true;
  ErrorReply(res, 400, fmt::format("{} must be at most {} bytes", limit.label, limit.max_bytes));
  return false;
}

std::optional<int64_t> ValidPort(std::string_view text) {
  auto port = platform::ParseInt64(text);
  if (!port || !database::IsValidPort(*port)) return std::nullopt;
  return port;
}

}  // namespace tunlark::server
