/*
 * Checks the exact iptables commands for clearing the firewall and for adding the base rules, and
 * what is logged when they fail. Both operations walk a fixed list, log one warning for each
 * failed command, carry on and report success. The expected lists below are therefore used both
 * for normal runs and for runs with failures.
 */
#include "wireguard/iptables.h"

#include <gtest/gtest.h>

#include "fake_runner.h"

namespace tunlark::wireguard {
namespace {

using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;
using Commands = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// The order matters. The three policies are opened first, since flushing the rules under a DROP
// policy would cut off a remote session. Each table is flushed before its chains are deleted,
// because iptables refuses to delete a chain that still has rules or is referred to. That makes 3
// + 4 + 4 = 11 commands.
const Commands kReset = {
    {"iptables", "-P", "INPUT", "ACCEPT"},  {"iptables", "-P", "FORWARD", "ACCEPT"},
    {"iptables", "-P", "OUTPUT", "ACCEPT"}, {"iptables", "-t", "nat", "-F"},
    {"iptables", "-t", "mangle", "-F"},     {"iptables", "-t", "filter", "-F"},
    {"iptables", "-t", "raw", "-F"},        {"iptables", "-t", "nat", "-X"},
    {"iptables", "-t", "mangle", "-X"},     {"iptables", "-t", "filter", "-X"},
    {"iptables", "-t", "raw", "-X"},
};

// These are appended, so they take effect in this order, after rules already present.
const Commands kBase = {
    {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
    {"iptables", "-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
    {"iptables", "-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    {"iptables", "-A", "OUTPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    {"iptables", "-A", "FORWARD", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"},
};

// The error text for a tool that is not found; a warning shows it where an exit status would
// stand.
const char kMissing[] = "exec: \"iptables\": executable file not found in $PATH";

class IPTablesTest : public ::testing::Test {
 protected:
  IPTablesTest() : host(FakeHost(runner, dir.path())) {}

  // Goes through the recorded calls. With none recorded it passes, so the tests compare the
  // command list as well.
  void ExpectCombinedCaptureOnly() {
    for (const auto& call : runner.calls) {
      EXPECT_EQ(Capture::kCombined, call.capture) << platform::FormatArgs(call.argv);
      EXPECT_FALSE(call.input.has_value()) << platform::FormatArgs(call.argv);
    }
  }

  TempDir dir;
  FakeRunner runner;
  platform::Host host;
};

TEST_F(IPTablesTest, RunIPTablesPutsTheToolNameFirst) {
  runner.On({"iptables", "-L"}, FakeRunner::Answer{"Chain INPUT\n", std::nullopt});
  auto run = RunIPTables(host, {"-L"});
  EXPECT_TRUE(run.ok());
  // The output comes back untrimmed, with its newline.
  EXPECT_EQ("Chain INPUT\n", run.output);
  EXPECT_EQ((Commands{{"iptables", "-L"}}), runner.Commands());
  ExpectCombinedCaptureOnly();
}

TEST_F(IPTablesTest, CleanOpensPoliciesThenFlushesThenDeletesChains) {
  LogCapture log;
  EXPECT_TRUE(CleanIPTables(host).has_value());
  EXPECT_EQ(kReset, runner.Commands());
  ExpectCombinedCaptureOnly();
  EXPECT_EQ((Lines{"🧹 Очистка iptables...", "  ✅ iptables очищен"}), log.Lines());
}

TEST_F(IPTablesTest, SetupAppendsTheSixBaseRules) {
  LogCapture log;
  EXPECT_TRUE(SetupBasicIPTables(host).has_value());
  EXPECT_EQ(kBase, runner.Commands());
  ExpectCombinedCaptureOnly();
  EXPECT_EQ((Lines{"🔧 Настройка базовых правил iptables...", "  ✅ Базовые правила настроены"}),
            log.Lines());
}

TEST_F(IPTablesTest, MissingToolGivesOneWarningPerCommandAndStillSucceeds) {
  runner.Missing({"iptables"});
  static const struct {
    const char* name;
    Status (*run)(platform::Host&);
    const Commands* commands;
    const char* opening;
    const char* closing;
  } cases[] = {
      {"clean", CleanIPTables, &kReset, "🧹 Очистка iptables...", "  ✅ iptables очищен"},
      {"base", SetupBasicIPTables, &kBase, "🔧 Настройка базовых правил iptables...",
       "  ✅ Базовые правила настроены"},
  };
  for (const auto& c : cases) {
    // Both rounds use the same runner, so the calls of the first must go before the second is
    // compared.
    runner.calls.clear();
    LogCapture log;
    EXPECT_TRUE(c.run(host).has_value()) << c.name;
    EXPECT_EQ(*c.commands, runner.Commands()) << c.name;
    Lines want{c.opening};
    // Builds one warning per command between the opening and closing lines: 11 + 2 = 13 entries
    // for the reset and 6 + 2 = 8 for the base rules. The tool never ran, so the output in
    // brackets is empty.
    for (const auto& argv : *c.commands) {
      want.push_back("  ⚠️  Команда " + platform::FormatArgs(argv) + ": " + kMissing +
                     " (output: )");
    }
    want.push_back(c.closing);
    EXPECT_EQ(want, log.Lines()) << c.name;
  }
}

TEST_F(IPTablesTest, OnlyFailingCommandsAreWarnedWithTheirOutputUnchanged) {
  // These three leading words match two of the eleven commands, the flush and the chain deletion
  // of the raw table.
  runner.Fails({"iptables", "-t", "raw"}, 3, "iptables: Table does not exist.\n");
  LogCapture log;
  EXPECT_TRUE(CleanIPTables(host).has_value());
  EXPECT_EQ(kReset, runner.Commands());
  // The tool's newline stays inside the brackets, so one captured entry can span two lines of
  // text.
  const std::string output = " (output: iptables: Table does not exist.\n)";
  EXPECT_EQ((Lines{
                "🧹 Очистка iptables...",
                "  ⚠️  Команда [iptables -t raw -F]: exit status 3" + output,
                "  ⚠️  Команда [iptables -t raw -X]: exit status 3" + output,
                "  ✅ iptables очищен",
            }),
            log.Lines());
}

}  // namespace
}  // namespace tunlark::wireguard
