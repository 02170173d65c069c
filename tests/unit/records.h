#pragma once

#include <future>

#include "database/guard.h"

namespace tunlark::testing {

// The records of `shared`, for set-up and checks while no other thread runs:
// the guard is gone when the reference is used.
inline database::Database& Records(database::SharedDatabase& shared) {
  database::DatabaseGuard guard(shared);
  return *guard;
}

// True when some thread holds the lock of `shared`. Asked from a thread of
// its own, so that the caller may be the one holding it.
inline bool LockHeld(database::SharedDatabase& shared) {
  return std::async(std::launch::async, [&shared] { return shared.IsLocked(); }).get();
}

}  // namespace tunlark::testing
