#include "cli/dashboard.h"

#include "cli/console.h"

namespace tunlark::cli {

void handleNoArgs(platform::Host&) { Println("dashboard: not built yet"); }
std::string CenteredBoxLine(const std::string& text) { return text; }

}  // namespace tunlark::cli
