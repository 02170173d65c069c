// Client names as typed: the download's file name stem keeps only what a
// file name may safely hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/helpers.h"
#include "fuzz_check.h"

using tunlark::database::SanitizeFilename;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string stem = SanitizeFilename(name);
  FUZZ_CHECK(!stem.empty());
  FUZZ_CHECK(stem.front() != '_' && stem.back() != '_');
  FUZZ_CHECK(stem.find("__") == std::string::npos);
  for (unsigned char c : stem) {
    // ASCII letters, digits and "_", or bytes of (Cyrillic) UTF-8.
    FUZZ_CHECK(c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z'));
  }
  FUZZ_CHECK(stem.find('/') == std::string::npos && stem != "." && stem != "..");
  // A clean stem stays as it is.
  FUZZ_CHECK(SanitizeFilename(stem) == stem);
  return 0;
}
