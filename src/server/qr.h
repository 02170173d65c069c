#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tunlark::server {

// A PNG image of `size` by `size` pixels holding `text` as a QR code at
// error-correction level M, with a quiet zone of four modules.
Result<std::string> QRCodePNG(std::string_view text, int size);

}  // namespace tunlark::server
