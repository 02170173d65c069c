#pragma once

#include <string>

#include "database/models.h"
#include "platform/error.h"

namespace tunlark::database {

// The next client address of `server` ("10.8.0.7"), advancing its
// NextClientIP. Empty text, counter untouched, when the server's address is
// not "A.B.C.D/M". Host numbers run from 2 to 254 and skip the server's own;
// when none is left the result is an error and the counter is untouched.
Result<std::string> GetNextClientIP(Server& server);

}  // namespace tunlark::database
