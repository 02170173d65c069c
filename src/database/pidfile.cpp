/*
 * Gives fixed answers without touching a process or file: the old-process check succeeds, both
 * queries say false, and the other calls fail.
 */
#include "database/pidfile.h"

namespace tunlark::database {

Status CheckAndKillOldProcess(platform::Host&) { return {}; }
Status WritePIDFile(const platform::Paths&) { return Fail("not built yet"); }
Status RemovePIDFile(const platform::Paths&) { return Fail("not built yet"); }
bool processExists(int) { return false; }
bool isTunlarkProcess(int) { return false; }
Status killProcess(platform::Host&, int) { return Fail("not built yet"); }

}  // namespace tunlark::database
