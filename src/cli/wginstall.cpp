#include "cli/installer.h"

namespace tunlark::cli {

Status installWireGuard(platform::Host&) { return Fail("not built yet"); }

}  // namespace tunlark::cli
