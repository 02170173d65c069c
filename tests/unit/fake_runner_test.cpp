/*
 * Checks that when two rules match, as {"wg"} and {"wg", "show"} both do for `wg show interfaces`,
 * the later one answers, that `wg genkey` still gets the earlier one, and that both calls are
 * recorded in order.
 */
#include "fake_runner.h"

#include <gtest/gtest.h>

namespace tunlark::testing {
namespace {

TEST(FakeRunner, LastMatchingRuleWinsAndCallsAreRecorded) {
  FakeRunner runner;
  runner.On({"wg"}, FakeRunner::Answer{"first", std::nullopt});
  runner.Fails({"wg", "show"}, 2, "boom");
  auto ok = runner.Run({"wg", "genkey"}, platform::Capture::kStdout, std::nullopt);
  auto bad = runner.Run({"wg", "show", "interfaces"}, platform::Capture::kStdout, std::nullopt);
  EXPECT_EQ("first", ok.output);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("exit status 2", bad.error->message);
  EXPECT_EQ("boom", bad.output);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"wg", "genkey"}, {"wg", "show", "interfaces"}}),
            runner.Commands());
}

}  // namespace
}  // namespace tunlark::testing
