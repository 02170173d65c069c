/*
 * Checks how the host's address, default interface and IPv4 forwarding switch are found or set,
 * and which fallback applies when a source gives nothing usable. Most cases script the commands
 * through a fake runner and compare the recorded arguments, so the shell texts kept here must
 * equal the ones run, character for character. Two cases use the real system instead: one lets a
 * loopback socket stay silent, the other has sh run the persistence command on a temporary file.
 */
#include "platform/probes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "fake_runner.h"
#include "platform/command_runner.h"
#include "platform/files.h"

namespace tunlark::testing {
namespace {

using platform::Capture;

// clang-format off
const std::string kRoutePipeline = "ip route | grep default | awk '{print $5}' | head -n1";
const std::string kDevPipeline = "ip -4 route ls | grep default | grep -Po '(?<=dev )\\S+' | head -n1";
// The append runs when grep does not succeed, which covers both no matching line and a missing
// file; ">>" then creates the file. Requiring "=" right after the key and optional space keeps
// longer key names from matching.
const std::string kPersist = "grep -qE '^[[:space:]]*net\\.ipv4\\.ip_forward[[:space:]]*=' /etc/sysctl.conf || echo 'net.ipv4.ip_forward=1' >> /etc/sysctl.conf";
const std::string kNoInterface = "⚠️  Не удалось определить сетевой интерфейс, использую eth0";
// clang-format on

TEST(Probes, DottedIPv4) {
  // Four decimal parts from 0 to 255 and nothing else: a leading zero, a space, a line feed or a
  // prefix length is enough to refuse the text.
  static const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"203.0.113.7", true}, {"0.0.0.0", true},     {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},      {"1.2.3.4.5", false},  {"1.2.3.4\n", false},      {" 1.2.3.4", false},
      {"1..3.4", false},     {"01.2.3.4", false},   {"1.2.3.-4", false},       {"::1", false},
      {"", false},           {"1.2.3.4/24", false}, {"1234.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, platform::IsDottedIPv4(c.text)) << c.text;
}

TEST(Probes, LocalIPIsIPv4AndNotLoopbackUnlessFallback) {
  std::string ip = platform::GetLocalIP();
  EXPECT_TRUE(platform::IsDottedIPv4(ip)) << ip;
  EXPECT_TRUE(ip == "127.0.0.1" || !ip.starts_with("127.")) << ip;
}

TEST(Probes, EndpointUsesOnlyABareEchoedAddress) {
  static const struct {
    // nullopt stands for a request that failed, as distinct from a reply with an empty body.
    std::optional<std::string> body;
    bool used;
  } cases[] = {
      {"203.0.113.7", true},
      {"203.0.113.7\n", false},
      {"203.0.113.7\nmore", false},
      {"<html>error</html>", false},
      {"", false},
      {std::nullopt, false},
  };
  TempDir dir;
  FakeRunner runner;
  platform::Host host = FakeHost(runner, dir.path());
  host.echo_url = "https://echo.example/ip";
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The lambda holds references to asked and c, which live for one round; it is replaced at the
    // start of the next.
    host.https_get = [&](const std::string& url) {
      asked.push_back(url);
      return c.body;
    };
    std::string want = c.used ? *c.body : platform::GetLocalIP();
    EXPECT_EQ(want, platform::GetServerEndpoint(host)) << c.body.value_or("(failed)");
    // One request even when the reply is unusable: there is no second try before the local address
    // is taken.
    EXPECT_EQ(std::vector<std::string>{"https://echo.example/ip"}, asked);
  }
}

TEST(Probes, SilentEchoServiceFallsBackWithinTheTimeLimit) {
  // A listener that never answers: the connection is made, the TLS
  // handshake waits.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for the
  // URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // Connections complete from the listen queue without any accept call, so the client gets as far
  // as waiting for a TLS reply.
  ASSERT_EQ(0, ::listen(fd, 16));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  platform::Host host;
  host.echo_url = fmt::format("https://127.0.0.1:{}/", ntohs(addr.sin_port));
  // A steady clock, so that a change of the system time cannot distort the measured span.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::GetLocalIP(), platform::GetServerEndpoint(host));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ::close(fd);
}

class DefaultInterface : public ::testing::Test {
 protected:
  DefaultInterface() : host_(FakeHost(runner_, dir_.path())) {}
  TempDir dir_;
  FakeRunner runner_;
  platform::Host host_;
  LogCapture log_;
};

TEST_F(DefaultInterface, FirstPipelineWins) {
  // The space and the line feed around the name check that the output is trimmed.
  runner_.On({"sh", "-c", kRoutePipeline}, FakeRunner::Answer{" ens3\n", std::nullopt});
  EXPECT_EQ("ens3", platform::GetDefaultInterface(host_));
  // A usable first answer means that the second pipeline is not run at all.
  ASSERT_EQ(1u, runner_.calls.size());
  EXPECT_EQ((std::vector<std::string>{"sh", "-c", kRoutePipeline}), runner_.calls[0].argv);
  EXPECT_EQ(Capture::kStdout, runner_.calls[0].capture);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(DefaultInterface, SecondPipelineWhenTheFirstGivesNothing) {
  // White space alone trims to nothing and counts as no answer, even though the command succeeded.
  runner_.On({"sh", "-c", kRoutePipeline}, FakeRunner::Answer{"  \n", std::nullopt});
  runner_.On({"sh", "-c", kDevPipeline}, FakeRunner::Answer{"eth7\n", std::nullopt});
  EXPECT_EQ("eth7", platform::GetDefaultInterface(host_));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"sh", "-c", kRoutePipeline},
                                                   {"sh", "-c", kDevPipeline}}),
            runner_.Commands());
}

TEST_F(DefaultInterface, FailuresFallBackToEth0) {
  // The failing command still prints a plausible name; its output must be ignored because of the
  // exit status.
  runner_.Fails({"sh", "-c", kRoutePipeline}, 1, "eth9\n");
  runner_.Fails({"sh", "-c", kDevPipeline}, 2);
  EXPECT_EQ("eth0", platform::GetDefaultInterface(host_));
  EXPECT_EQ(std::vector<std::string>{kNoInterface}, log_.Lines());
  EXPECT_EQ(2u, runner_.calls.size());
}

class IPForwarding : public ::testing::Test {
 protected:
  IPForwarding() : host_(FakeHost(runner_, dir_.path())) {
    // The default answer reports forwarding as on; cases that need another value script cat again.
    runner_.On({"cat", "/proc/sys/net/ipv4/ip_forward"}, FakeRunner::Answer{"1\n", std::nullopt});
  }
  TempDir dir_;
  FakeRunner runner_;
  platform::Host host_;
};

TEST_F(IPForwarding, SetsChecksAndPersists) {
  EXPECT_TRUE(platform::EnableIPForwarding(host_));
  // The order is set, read back, persist, so that a setting which did not take hold is not written
  // to the configuration file.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"sysctl", "-w", "net.ipv4.ip_forward=1"},
                                                   {"cat", "/proc/sys/net/ipv4/ip_forward"},
                                                   {"sh", "-c", kPersist}}),
            runner_.Commands());
  EXPECT_EQ(Capture::kCombined, runner_.calls[0].capture);
  EXPECT_EQ(Capture::kStdout, runner_.calls[1].capture);
}

TEST_F(IPForwarding, SysctlFailureCarriesItsOutput) {
  runner_.Fails({"sysctl"}, 255, "sysctl: permission denied on key \"net.ipv4.ip_forward\"\n");
  auto enabled = platform::EnableIPForwarding(host_);
  ASSERT_FALSE(enabled);
  // The output is quoted as it came, line feed included, which needs the combined capture since
  // sysctl reports errors on stderr.
  EXPECT_EQ(
      "sysctl failed: exit status 255, output: sysctl: permission denied on key "
      "\"net.ipv4.ip_forward\"\n",
      enabled.error().message);
  EXPECT_EQ(1u, runner_.calls.size());
}

TEST_F(IPForwarding, ValueThatStaysOffIsAnError) {
  // This later, shorter match has to win over the answer given in the constructor.
  runner_.On({"cat"}, FakeRunner::Answer{" 0\n", std::nullopt});
  auto enabled = platform::EnableIPForwarding(host_);
  ASSERT_FALSE(enabled);
  EXPECT_EQ("IP forwarding не включился, значение: 0", enabled.error().message);
  // Two calls: the persistence command is not reached.
  EXPECT_EQ(2u, runner_.calls.size());
}

TEST_F(IPForwarding, UnreadableValueSkipsTheCheck) {
  runner_.Fails({"cat"}, 1, "garbage");
  EXPECT_TRUE(platform::EnableIPForwarding(host_));
  // A failed read is no proof that forwarding is off, so the persistence step still runs.
  EXPECT_EQ(3u, runner_.calls.size());
}

// The persistence command, run for real by sh on a copy of each file: only
// a line that sets the key stops the append.
TEST_F(IPForwarding, PersistenceAppendsUnlessALineSetsTheKey) {
  ASSERT_TRUE(platform::EnableIPForwarding(host_));
  // The third recorded call is the persistence command, and its third argument is the script text.
  std::string command = runner_.calls.at(2).argv.at(2);
  const auto file = dir_.path() / "sysctl.conf";
  // The path occurs twice in the script, in the grep and in the append, and both must point at the
  // copy before sh runs it on this machine.
  for (size_t at; (at = command.find("/etc/sysctl.conf")) != std::string::npos;) {
    command.replace(at, std::string_view("/etc/sysctl.conf").size(), file.string());
  }
  static const struct {
    const char* text;
    bool appends;
  } cases[] = {
      // Debian's stock file.
      {"# Uncomment the next line to enable packet forwarding for IPv4\n#net.ipv4.ip_forward=1\n",
       true},
      {"  # net.ipv4.ip_forward = 1\n", true},
      {"net.ipv4.ip_forward_update_priority=1\n", true},
      {"", true},
      {"net.ipv4.ip_forward=1\n", false},
      {"   net.ipv4.ip_forward = 1\n", false},
      {"\tnet.ipv4.ip_forward=0\n", false},
  };
  platform::ProcessRunner sh;
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteFile(file, c.text, 0644));
    ASSERT_TRUE(sh.Run({"sh", "-c", command}, Capture::kNone).ok()) << c.text;
    // Existing text is kept and the line goes at the end. A line that sets the key to 0 also stops
    // the append, so an explicit "off" is left as it is.
    const std::string expected = std::string(c.text) + (c.appends ? "net.ipv4.ip_forward=1\n" : "");
    EXPECT_EQ(expected, platform::ReadFile(file).value()) << c.text;
    // A second run finds the line it wrote.
    ASSERT_TRUE(sh.Run({"sh", "-c", command}, Capture::kNone).ok());
    EXPECT_EQ(expected, platform::ReadFile(file).value()) << c.text;
  }
  // Without the file grep fails, and the append creates it with the single line.
  std::filesystem::remove(file);
  ASSERT_TRUE(sh.Run({"sh", "-c", command}, Capture::kNone).ok());
  EXPECT_EQ("net.ipv4.ip_forward=1\n", platform::ReadFile(file).value());
}

TEST_F(IPForwarding, PersistenceFailureIsReturned) {
  runner_.Fails({"sh"}, 2);
  auto enabled = platform::EnableIPForwarding(host_);
  ASSERT_FALSE(enabled);
  // Unlike the sysctl error, this one is passed on without a prefix or the command's output.
  EXPECT_EQ("exit status 2", enabled.error().message);
}

}  // namespace
}  // namespace tunlark::testing
