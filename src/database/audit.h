#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/sidestore.h"
#include "platform/error.h"

namespace tunlark::database {

// One state-changing action as the audit log keeps it. It never holds a
// password, key, secret or token: only who acted, from where, on what, and
// how it ended. Times are Unix seconds.
struct AuditEntry {
  int64_t ID = 0;
  int64_t At = 0;
  std::string Actor;      // the login's name, or the API token's name
  std::string ActorKind;  // "session", "token" or "" (nobody logged in)
  std::string Address;
  std::string Method;
  std::string Route;
  std::string ObjectKind;  // "server", "client", "token", "channel", ... or ""
  std::string ObjectID;
  std::string ObjectName;
  int Status = 0;  // the HTTP status of the reply
};

// How long the log keeps entries, and how many at most.
constexpr int64_t kAuditKeepSeconds = 365 * 86400;
constexpr int64_t kAuditKeepEntries = 100000;

// Appends one entry and drops those beyond the retention.
[[nodiscard]] Status AppendAudit(SideStore& store, const AuditEntry& entry);

struct AuditQuery {
  std::string object_id;          // only entries about this object; empty: all
  std::optional<int64_t> before;  // only entries with a smaller id (the next page)
  int64_t limit = 100;
};

// Entries, newest first.
[[nodiscard]] Result<std::vector<AuditEntry>> ListAudit(SideStore& store, const AuditQuery& query);

}  // namespace tunlark::database
