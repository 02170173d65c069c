/*
 * Tests the calls to the wg tool with a FakeRunner in place of real processes. A test scripts
 * answers for command lines, calls CheckWireGuardInstalled or GenerateKeys, and then looks at the
 * result and the recorded calls. GenerateKeys runs wg genkey first and passes its trimmed output
 * to wg pubkey as input, so the order of the two is part of what is checked.
 */
#include "wireguard/keys.h"

#include <gtest/gtest.h>

#include "fake_runner.h"

namespace tunlark::wireguard {
namespace {

using platform::Capture;
using testing::FakeHost;
using testing::FakeRunner;
using testing::TempDir;

class KeysTest : public ::testing::Test {
 protected:
  KeysTest() : host(FakeHost(runner, dir.path())) {}

  // Members are built in the order they are declared: host is made from runner and dir, so it must
  // stay below them.
  TempDir dir;
  FakeRunner runner;
  platform::Host host;
};

TEST_F(KeysTest, WireGuardCountsAsInstalledOnlyWhenWhichSucceeds) {
  EXPECT_TRUE(CheckWireGuardInstalled(host));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"which", "wg"}}), runner.Commands());

  runner.Fails({"which", "wg"});
  EXPECT_FALSE(CheckWireGuardInstalled(host));
  // Here which itself can't be started, unlike above, where it ran and failed; both count as not
  // installed.
  runner.Missing({"which"});
  EXPECT_FALSE(CheckWireGuardInstalled(host));
}

TEST_F(KeysTest, GenerateKeysTrimsOutputAndFeedsPrivateKeyWithoutLineFeed) {
  // Blanks on both sides of the key check that trimming isn't limited to the last line feed.
  runner.On({"wg", "genkey"}, FakeRunner::Answer{" \tPRIVATEKEY=\n", std::nullopt});
  runner.On({"wg", "pubkey"}, FakeRunner::Answer{"PUBLICKEY=\n\n", std::nullopt});

  auto keys = GenerateKeys(host);
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  EXPECT_EQ("PRIVATEKEY=", keys->PrivateKey);
  EXPECT_EQ("PUBLICKEY=", keys->PublicKey);

  ASSERT_EQ(2u, runner.calls.size());
  EXPECT_EQ((std::vector<std::string>{"wg", "genkey"}), runner.calls[0].argv);
  EXPECT_EQ(Capture::kStdout, runner.calls[0].capture);
  EXPECT_FALSE(runner.calls[0].input.has_value());
  EXPECT_EQ((std::vector<std::string>{"wg", "pubkey"}), runner.calls[1].argv);
  EXPECT_EQ(Capture::kStdout, runner.calls[1].capture);
  EXPECT_EQ(std::optional<std::string>("PRIVATEKEY="), runner.calls[1].input);
}

TEST_F(KeysTest, GenerateKeysReturnsTheRunnersErrorUnchanged) {
  runner.Missing({"wg"});
  auto missing = GenerateKeys(host);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("exec: \"wg\": executable file not found in $PATH", missing.error().message);
  // One call only: wg pubkey isn't tried once wg genkey has failed.
  EXPECT_EQ(1u, runner.calls.size());

  runner.On({"wg", "genkey"}, FakeRunner::Answer{"PRIV\n", std::nullopt});
  runner.Fails({"wg", "pubkey"}, 1, "Key is not the correct length or format\n");
  auto failed = GenerateKeys(host);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ("exit status 1", failed.error().message);
}

}  // namespace
}  // namespace tunlark::wireguard
