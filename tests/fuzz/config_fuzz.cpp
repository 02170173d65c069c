// config.json as the administrator may have edited it: whatever loads must
// write back to text that loads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/json.h"
#include "fuzz_check.h"

using namespace tunlark::database;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config;
  if (ParseConfig(text, config)) return 0;
  const std::string written = EncodeJson(ToJson(config), true);
  Config again;
  FUZZ_CHECK(!ParseConfig(written, again));
  FUZZ_CHECK(again == config);
  FUZZ_CHECK(EncodeJson(ToJson(again), true) == written);
  return 0;
}
