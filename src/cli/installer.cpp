#include "cli/installer.h"

#include "cli/console.h"

namespace tunlark::cli {

int installServer(platform::Host&) { Println("install: not built yet"); return 1; }
int deleteServer(platform::Host&) { Println("delete: not built yet"); return 1; }

}  // namespace tunlark::cli
