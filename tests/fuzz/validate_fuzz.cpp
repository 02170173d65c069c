// Subnets and ports of new servers as typed: the check answers one of its
// six messages or admits the server, and never admits a taken port or
// network, nor a network's or broadcast address as the server's.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "database/validation.h"
#include "fuzz_check.h"

using namespace tunlark::database;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Database db;
  const int servers = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < servers; ++i) {
    Server s;
    s.ID = std::to_string(i);
    s.Address = in.ConsumeRandomLengthString(24);
    s.ListenPort = in.ConsumeIntegral<int64_t>();
    db.Servers.push_back(s);
  }
  const int64_t port = in.ConsumeIntegral<int64_t>();
  const std::string address = in.ConsumeRemainingBytesAsString();

  auto valid = ValidateServerConfig(db, address, port);
  if (!valid) {
    const std::string& m = valid.error().message;
    FUZZ_CHECK(m == "подсеть должна быть /24" || m == "недопустимая подсеть" ||
               m == "адрес сервера не может быть адресом сети" ||
               m == "адрес сервера не может быть широковещательным адресом" ||
               m == "подсеть уже используется" ||
               m == "порт " + std::to_string(port) + " уже используется");
    return 0;
  }
  FUZZ_CHECK(address.ends_with("/24"));
  // Neither this host, loopback nor multicast and above.
  const int first = std::atoi(address.c_str());
  FUZZ_CHECK(first != 0 && first != 127 && first < 224);
  const std::string host = address.substr(address.rfind('.') + 1);
  FUZZ_CHECK(std::atoi(host.c_str()) != 0 && std::atoi(host.c_str()) != 255);
  FUZZ_CHECK(IsNetworkAvailable(db, address));
  for (const auto& s : db.Servers) FUZZ_CHECK(s.ListenPort != port);
  return 0;
}
