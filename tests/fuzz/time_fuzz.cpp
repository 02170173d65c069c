// Stored times as found in db.json: what parses writes back to text that
// parses to the same time, and that text is written the same again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/time.h"

using namespace tunlark::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto time = ParseRFC3339(text);
  if (!time) return 0;
  FUZZ_CHECK(time->nanos >= 0 && time->nanos <= 999999999);
  const std::string written = FormatRFC3339(*time);
  auto again = ParseRFC3339(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *time);
  FUZZ_CHECK(FormatRFC3339(*again) == written);
  return 0;
}
