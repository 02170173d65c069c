#include "cli/service.h"

#include "cli/console.h"

namespace tunlark::cli {

int startServer(platform::Host&) { Println("start: not built yet"); return 1; }
int stopServer(platform::Host&) { Println("stop: not built yet"); return 1; }
int restartServer(platform::Host&) { Println("restart: not built yet"); return 1; }
int showStatus(platform::Host&) { Println("status: not built yet"); return 1; }
int stopServerViaPID(platform::Host&) { return 1; }
Result<int> readPIDFile(const platform::Paths&) { return Fail("not built yet"); }
bool isRunning(const platform::Paths&) { return false; }

}  // namespace tunlark::cli
