#include "database/addresses.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace tunlark::database {
namespace {

// Client host numbers stay inside the /24 host range.
constexpr int64_t kFirstClientHost = 2;
constexpr int64_t kLastClientHost = 254;

}  // namespace

Result<std::string> GetNextClientIP(Server& server) {
  auto masked = platform::Split(server.Address, '/');
  if (masked.size() != 2) return std::string();
  auto octets = platform::Split(masked[0], '.');
  if (octets.size() != 4) return std::string();

  int64_t host_number = std::max(server.NextClientIP, kFirstClientHost);
  // The server's own address is never handed to a client.
  if (auto own = platform::ParseInt64(octets[3]); own && *own == host_number) ++host_number;
  if (host_number > kLastClientHost) return Fail("нет свободных адресов в подсети сервера");

  server.NextClientIP = host_number + 1;
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], host_number);
}

}  // namespace tunlark::database
