#include "server/qr.h"

namespace tunlark::server {

Result<std::string> QRCodePNG(std::string_view, int) { return Fail("not built yet"); }

}  // namespace tunlark::server
