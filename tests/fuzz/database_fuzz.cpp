// db.json as found on disk: whatever loads must write back to text that
// loads to the same record, the direct writer must give the tree's bytes,
// and the API's compact form must be JSON too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/json.h"
#include "fuzz_check.h"

using namespace tunlark::database;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = ParseDatabase(text);
  if (loaded.error) return 0;
  const Database db = *loaded.value;
  const std::string written = EncodeJson(ToJson(db), true);
  auto reread = ParseDatabase(written);
  FUZZ_CHECK(!reread.error && reread.value);
  const Database& again = *reread.value;
  FUZZ_CHECK(again == db);
  FUZZ_CHECK(EncodeJson(ToJson(again), true) == written);
  FUZZ_CHECK(EncodeRecord(db, true) == written);
  const std::string compact = EncodeJson(ToJson(db.Clients), false);
  FUZZ_CHECK(EncodeRecord(db.Clients, false) == compact);
  FUZZ_CHECK(!Json::parse(compact, nullptr, false).is_discarded());
  return 0;
}
