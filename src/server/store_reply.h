#pragma once

#include <string>

#include "platform/error.h"
#include "server/handlers.h"
#include "server/http_util.h"

namespace tunlark::server {

// The reply while another process keeps tunlark.db locked.
inline void StoreBusyReply(Response& res) {
  ErrorReply(res, 503, "tunlark.db is busy: try again shortly");
}

// Answers a failed step of tunlark.db: 503 when the store is busy (a retry
// will do), otherwise 500 "WHAT: REASON".
inline void StoreErrorReply(Response& res, const Error& error, const std::string& what) {
  if (error.code == ErrorCode::kBusy) return StoreBusyReply(res);
  ErrorReply(res, 500, what + ": " + error.message);
}

}  // namespace tunlark::server
