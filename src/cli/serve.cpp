#include "cli/serve.h"

#include "cli/console.h"

namespace tunlark::cli {

int runServer(platform::Host&) {
  Println("serve: not built yet");
  return 1;
}

}  // namespace tunlark::cli
