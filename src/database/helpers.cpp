#include "database/helpers.h"

namespace tunlark::database {

std::string SanitizeFilename(std::string_view) { return "client"; }

}  // namespace tunlark::database
