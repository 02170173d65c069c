/*
 * Resets the host's iptables and lays down a small base set of rules by running two fixed lists of
 * commands in order. RunAll goes on to the end of a list even when commands fail, so CleanIPTables
 * and SetupBasicIPTables return success either way and the log alone tells of failures. Single
 * commands go through RunIPTables, which hands the result back to its caller.
 */
#include "wireguard/iptables.h"

#include "platform/log.h"

namespace tunlark::wireguard {
namespace {

using Argv = std::vector<std::string>;

// Policies are opened before the flush, so the host is never left closed
// half-way; user chains can only go once no rule refers to them.
const std::vector<Argv> kResetCommands = {
    {"-P", "INPUT", "ACCEPT"}, {"-P", "FORWARD", "ACCEPT"}, {"-P", "OUTPUT", "ACCEPT"},
    {"-t", "nat", "-F"},       {"-t", "mangle", "-F"},      {"-t", "filter", "-F"},
    {"-t", "raw", "-F"},       {"-t", "nat", "-X"},         {"-t", "mangle", "-X"},
    {"-t", "filter", "-X"},    {"-t", "raw", "-X"},
};

// Without -t these commands work on the filter table. None of them sets a policy, so unmatched
// packets fall to later rules or to the chain's policy, which kResetCommands sets to ACCEPT. -A
// does not look for an existing copy, so the set stands once only when the tables were flushed
// before.
const std::vector<Argv> kBaseCommands = {
    {"-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
    {"-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"},
    {"-A", "INPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    {"-A", "OUTPUT", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    {"-A", "FORWARD", "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"},
    {"-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"},
};

// Runs every command; a failure is logged and the next one runs.
void RunAll(platform::Host& host, const std::vector<Argv>& commands) {
  for (const auto& argv : commands) {
    auto run = RunIPTables(host, argv);
    if (!run.ok()) {
      platform::Logf("  ⚠️  Команда {}: {} (output: {})",
                     platform::FormatArgs(IPTablesCommand(argv)), run.error->message, run.output);
    }
  }
}

}  // namespace

std::vector<std::string> IPTablesCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> full{"iptables"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

platform::CommandResult RunIPTables(platform::Host& host, const std::vector<std::string>& argv,
                                    platform::Capture capture) {
  return host.Runner().Run(IPTablesCommand(argv), capture);
}

Status CleanIPTables(platform::Host& host) {
  platform::Log("🧹 Очистка iptables...");
  RunAll(host, kResetCommands);
  platform::Log("  ✅ iptables очищен");
  return {};
}

Status SetupBasicIPTables(platform::Host& host) {
  platform::Log("🔧 Настройка базовых правил iptables...");
  RunAll(host, kBaseCommands);
  platform::Log("  ✅ Базовые правила настроены");
  return {};
}

}  // namespace tunlark::wireguard
