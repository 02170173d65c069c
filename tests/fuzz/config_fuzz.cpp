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
  auto loaded = ParseConfig(text);
  if (loaded.error) return 0;
  const Config config = *loaded.value;
  const std::string written = EncodeJson(ToJson(config), true);
  auto reread = ParseConfig(written);
  FUZZ_CHECK(!reread.error && reread.value);
  const Config& again = *reread.value;
  FUZZ_CHECK(again == config);
  FUZZ_CHECK(EncodeJson(ToJson(again), true) == written);
  FUZZ_CHECK(EncodeRecord(config, true) == written);
  return 0;
}
