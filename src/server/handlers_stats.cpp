#include "server/handlers.h"

namespace tunlark::server {

}  // namespace tunlark::server
