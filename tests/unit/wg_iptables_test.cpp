/*
 * Checks the iptables commands issued for a WireGuard interface and the log lines about them, with
 * a fake runner in place of real programs. ApplyWireGuardIPTablesRules finds the default network
 * interface with a shell command, derives the network from the server's address with NetworkText,
 * and then runs three rules in a fixed order. A rule that fails is logged and does not stop the
 * others.
 */
#include "wireguard/wg_iptables.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "records.h"

namespace tunlark::wireguard {
namespace {

using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using Commands = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

TEST(NetworkText, ReplacesTheLastOctetWithZero) {
  // The text is cut at its last dot, and that dot must not be the first character: ".1/24" has one
  // at position 0 and comes back as it was.
  static const struct {
    const char* address;
    const char* want;
  } cases[] = {
      {"10.8.0.1/24", "10.8.0.0/24"},
      {"192.168.77.1/24", "192.168.77.0/24"},
      {"10.8.0.0/24", "10.8.0.0/24"},
      {"10.8.0.254/24", "10.8.0.0/24"},
      // No "." after the first character: unchanged.
      {"", ""},
      {"x", "x"},
      {".1/24", ".1/24"},
      {"wg0", "wg0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, NetworkText(c.address)) << c.address;
}

class WgIPTablesTest : public ::testing::Test {
 protected:
  WgIPTablesTest() : host(FakeHost(runner, dir.path())) {
    // Answers the shell command that looks up the default interface. The line break must be
    // trimmed, or it would end up in the masquerade rule.
    runner.On({"sh", "-c"}, FakeRunner::Answer{"eth0\n", std::nullopt});
  }

  // The order matters: host is built from the runner and the directory, so both must be declared
  // before it.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
  database::Server server = testing::TestServer("s1", "wg0", "10.8.0.1/24");
};

// Both FORWARD rules are inserted at position 1, ahead of existing rules that might drop the
// traffic, while the masquerade rule is appended to the nat table. The tests compare this order
// too.
const Commands kRules = {
    {"iptables", "-I", "FORWARD", "1", "-i", "wg0", "-j", "ACCEPT"},
    {"iptables", "-I", "FORWARD", "1", "-o", "wg0", "-j", "ACCEPT"},
    {"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.8.0.0/24", "-o", "eth0", "-j",
     "MASQUERADE"},
};
const char kOpening[] =
    "    🔧 Применяю правила iptables для wg0 (сеть: 10.8.0.0/24, интерфейс: eth0)...";
const char kClosing[] = "    ✅ Правила iptables применены";

TEST_F(WgIPTablesTest, InsertsForwardRulesAndAppendsMasquerade) {
  LogCapture log;
  EXPECT_TRUE(ApplyWireGuardIPTablesRules(host, server).has_value());
  EXPECT_EQ(kRules, runner.Commands("iptables"));
  for (const auto& call : runner.calls) {
    if (call.argv[0] == "iptables") {
      // Output and error text are captured together, so a warning can quote what iptables printed
      // about a failure.
      EXPECT_EQ(Capture::kCombined, call.capture);
    }
  }
  EXPECT_EQ((Lines{
                kOpening,
                "    ✅ Команда #1 выполнена: [iptables -I FORWARD 1 -i wg0 -j ACCEPT]",
                "    ✅ Команда #2 выполнена: [iptables -I FORWARD 1 -o wg0 -j ACCEPT]",
                "    ✅ Команда #3 выполнена: [iptables -t nat -A POSTROUTING -s 10.8.0.0/24 -o "
                "eth0 -j MASQUERADE]",
                kClosing,
            }),
            log.Lines());
}

TEST_F(WgIPTablesTest, FailuresAreWarnedByNumberAndTheRestStillRuns) {
  runner.Missing({"iptables"});
  // This more specific answer applies to the nat command only; the two FORWARD commands still find
  // no program. One run thus covers both a command that cannot start and one that exits with an
  // error.
  runner.Fails({"iptables", "-t", "nat"}, 4, "iptables v1.8.9: can't initialize\n");
  LogCapture log;
  // The result is a success even though all three commands failed: failures show up only in the
  // log.
  EXPECT_TRUE(ApplyWireGuardIPTablesRules(host, server).has_value());
  EXPECT_EQ(kRules, runner.Commands("iptables"));
  const std::string missing = "exec: \"iptables\": executable file not found in $PATH";
  // A command that never started has no output, so the parentheses stay empty. What iptables
  // printed is quoted unchanged, line break included.
  EXPECT_EQ(
      (Lines{
          kOpening,
          "    ⚠️  Команда #1 [iptables -I FORWARD 1 -i wg0 -j ACCEPT]: " + missing +
              " (output: )",
          "    ⚠️  Команда #2 [iptables -I FORWARD 1 -o wg0 -j ACCEPT]: " + missing +
              " (output: )",
          "    ⚠️  Команда #3 [iptables -t nat -A POSTROUTING -s 10.8.0.0/24 -o eth0 -j "
          "MASQUERADE]: exit status 4 (output: iptables v1.8.9: can't initialize\n)",
          kClosing,
      }),
      log.Lines());
}

TEST_F(WgIPTablesTest, MasqueradeLeavesThroughTheDefaultInterfaceFoundNow) {
  LogCapture log;
  // Takes the place of the answer set in the fixture, so the rule must name the interface found
  // during this call.
  runner.On({"sh", "-c"}, FakeRunner::Answer{"ens3\n", std::nullopt});
  server.Address = "192.168.77.1/24";
  EXPECT_TRUE(ApplyWireGuardIPTablesRules(host, server).has_value());
  // The masquerade rule runs last, so back() picks it out.
  EXPECT_EQ((std::vector<std::string>{"iptables", "-t", "nat", "-A", "POSTROUTING", "-s",
                                      "192.168.77.0/24", "-o", "ens3", "-j", "MASQUERADE"}),
            runner.Commands("iptables").back());
}

TEST_F(WgIPTablesTest, WithoutDefaultRouteMasqueradeNamesEth0AfterTheWarning) {
  // The lookup itself fails here, and eth0 is used instead, which makes the rules equal to kRules
  // again.
  runner.Fails({"sh", "-c"}, 1);
  LogCapture log;
  EXPECT_TRUE(ApplyWireGuardIPTablesRules(host, server).has_value());
  EXPECT_EQ(kRules, runner.Commands("iptables"));
  const Lines lines = log.Lines();
  // The warning, the opening line, one line for each of the three commands and the closing line
  // make six. The size is asserted first because the lines are then read by index.
  ASSERT_EQ(6u, lines.size());
  // clang-format off
  const std::string warning = "⚠️  Не удалось определить сетевой интерфейс, использую eth0";
  // clang-format on
  EXPECT_EQ(warning, lines[0]);
  EXPECT_EQ(kOpening, lines[1]);
}

}  // namespace
}  // namespace tunlark::wireguard
