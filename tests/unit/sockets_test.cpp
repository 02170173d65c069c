/*
 * Checks how the kernel's socket tables become the sets of ports that can be reached from outside
 * the host. Fixed table texts go straight into ParseSocketTable, then the same texts are written
 * as files and go through ReadListeningPorts, which merges the tables by protocol. The last test
 * opens two sockets of its own and looks for them in the host's real tables, so they have to stay
 * open until the read is done.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_runner.h"
#include "platform/files.h"

namespace tunlark::platform {
namespace {

using Ports = std::set<int64_t>;

// Rows as a little-endian host prints them: 0100007F is 127.0.0.1.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "100 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "101 1 0000000000000000 100 0 0 10 0\n"
    "   2: 010200C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "102 1 0000000000000000 100 0 0 10 0\n"
    "   3: 010200C0:0016 020200C0:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
    "103 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0500007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "104 1 0000000000000000 100 0 0 10 0\n"
    "   5: garbage\n";

// An IPv6 address is four 32-bit words, each printed like the single word of an IPv4 row. So ::1
// ends in 01000000, and a mapped IPv4 address has FFFF0000 as its third word and the IPv4 word
// last. Ports are plain hex: 01BB is 443 and 232A is 9002.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A 0 0\n"
    "   1: 00000000000000000000000001000000:2328 00000000000000000000000000000000:0000 0A 0 0\n"
    "   2: 0000000000000000FFFF00000100007F:2329 00000000000000000000000000000000:0000 0A 0 0\n"
    "   3: 0000000000000000FFFF0000010200C0:232A 00000000000000000000000000000000:0000 0A 0 0\n";

// Row 11 is dropped by its address and row 12 by its state, so the two filters are tested apart.
// CA6C is 51820.
constexpr const char* kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops\n"
    "  10: 00000000:CA6C 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
    "200 2 0000000000000000 0\n"
    "  11: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 "
    "201 2 0000000000000000 0\n"
    "  12: 010200C0:E2A1 08080808:0035 01 00000000:00000000 00:00000000 00000000     0        0 "
    "202 2 0000000000000000 0\n";

TEST(Sockets, TablesGiveReachableListenersOnly) {
  static const struct {
    const char* name;
    const char* table;
    const char* state;
    Ports want;
  } cases[] = {
      // 22 on every address and 8080 on 192.0.2.1 listen; 3306 and 53 on
      // loopback and the connected row do not count.
      {"tcp", kTcp, "0A", {22, 8080}},
      // [::]:443 and the mapped 192.0.2.1 count; ::1 and mapped 127.0.0.1 not.
      {"tcp6", kTcp6, "0A", {443, 9002}},
      // Only unconnected sockets outside loopback: 51820; the connected DNS
      // query and 127.0.0.53 are left out.
      {"udp", kUdp, "07", {51820}},
      {"empty", "", "0A", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ParseSocketTable(c.table, c.state)) << c.name;
}

TEST(Sockets, ReadsTheFourTablesAndMissingOnesAreEmpty) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() / "tcp", kTcp, 0644));
  ASSERT_TRUE(WriteFile(dir.path() / "tcp6", kTcp6, 0644));
  ASSERT_TRUE(WriteFile(dir.path() / "udp", kUdp, 0644));
  // No udp6: IPv6 switched off.
  auto ports = ReadListeningPorts(dir.path());
  ASSERT_TRUE(ports) << ports.error().message;
  // The union of two files: 22 and 8080 come from tcp, 443 and 9002 from tcp6.
  EXPECT_EQ((Ports{22, 443, 8080, 9002}), ports->tcp);
  EXPECT_EQ((Ports{51820}), ports->udp);

  // A table that exists but cannot be read fails the whole probe.
  std::filesystem::create_directory(dir.path() / "udp6");
  auto failed = ReadListeningPorts(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string::npos, failed.error().message.find("udp6")) << failed.error().message;
}

// A socket of this process on every address, bound to a port the kernel
// picks; its port in host order.
int64_t BoundPort(int type, int fd) {
  // The port is left at zero, which asks the kernel to pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // A TCP socket gets a row in state 0A only once it listens; a UDP socket shows up after bind
  // alone.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(0, ::listen(fd, 1));
  }
  socklen_t size = sizeof address;
  EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size));
  return ntohs(address.sin_port);
}

TEST(Sockets, OwnListenersShowUpInTheRealTables) {
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  const int64_t tcp_port = BoundPort(SOCK_STREAM, tcp);
  const int64_t udp_port = BoundPort(SOCK_DGRAM, udp);
  // Read while both sockets are open, since closing one removes its row. They are closed before
  // the assertions, so a failed one leaks no descriptor.
  auto ports = ReadListeningPorts();
  ::close(tcp);
  ::close(udp);
  ASSERT_TRUE(ports) << ports.error().message;
  // Membership, not equality: other programs on the host may listen as well.
  EXPECT_TRUE(ports->tcp.contains(tcp_port)) << tcp_port;
  EXPECT_TRUE(ports->udp.contains(udp_port)) << udp_port;
}

}  // namespace
}  // namespace tunlark::platform
