#include "database/validation.h"

namespace tunlark::database {

bool IsNetworkAvailable(const Database&, std::string_view) { return false; }
Status ValidateServerConfig(const Database&, std::string_view, int64_t) { return Fail("not built yet"); }

}  // namespace tunlark::database
