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

// A failed step of tunlark.db as its reply gives it: the store busy (503, a
// retry will do), otherwise "WHAT: REASON" (500).
inline Error StoreError(const Error& error, const std::string& what) {
  if (error.code == ErrorCode::kBusy) {
    return Error(ErrorCode::kBusy, "tunlark.db is busy: try again shortly");
  }
  return Error(what + ": " + error.message);
}

// Answers a failed step of tunlark.db with StoreError.
inline void StoreErrorReply(Response& res, const Error& error, const std::string& what) {
  ErrorReply(res, StoreError(error, what));
}

}  // namespace tunlark::server
