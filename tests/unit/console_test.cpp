/*
 * Checks askYesNo against scripted input, and the width of the fixed frame strings of the console
 * box. Feed points std::cin at a string, and the tests then call askYesNo with standard output
 * captured.
 */
#include "cli/console.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace tunlark::cli {
namespace {

// Number of characters (UTF-8 code points) in `text`.
size_t Columns(std::string_view text) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so the mask turns them into 0x80 and they are
  // skipped: "да" is four bytes but counts as 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Feeds `input` to standard input for askYesNo and collects what it prints.
class ConsoleTest : public ::testing::Test {
 protected:
  void Feed(const std::string& input) {
    input_.str(input);
    input_.clear();
    saved_ = std::cin.rdbuf(input_.rdbuf());
    std::cin.clear();
  }
  void TearDown() override {
    if (saved_) std::cin.rdbuf(saved_);
    std::cin.clear();
  }
  std::istringstream input_;
  std::streambuf* saved_ = nullptr;
};

// A y of either case anywhere in the first word is enough, so "okay" and "maybe" mean yes, while
// "no yes" means no.
TEST_F(ConsoleTest, AnswerIsYesWhenTheFirstWordHoldsTheLetterY) {
  static const struct {
    const char* input;
    bool yes;
  } cases[] = {
      {"y\n", true},    {"yes\n", true},  {"Y\n", true},       {"YES\n", true},
      {"yeah\n", true}, {"okay\n", true}, {"  Yes  \n", true}, {"maybe\n", true},
      {"no\n", false},  {"n\n", false},   {"да\n", false},     {"\n", false},
      {"", false},      {"yes", true},    {"no yes\n", false}, {"\tyes please\n", true},
  };
  for (const auto& c : cases) {
    Feed(c.input);
    ::testing::internal::CaptureStdout();
    bool yes = askYesNo("Продолжить? (yes/no): ");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.yes, yes) << '"' << c.input << '"';
    EXPECT_EQ("Продолжить? (yes/no): ", printed) << '"' << c.input << '"';
  }
}

TEST_F(ConsoleTest, EachAnswerReadsOneLine) {
  Feed("n\nyes\n");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(askYesNo("? "));
  EXPECT_TRUE(askYesNo("? "));
  // Both lines are used up by now, and a question without an answer counts as no.
  EXPECT_FALSE(askYesNo("? "));  // end of input
  ::testing::internal::GetCapturedStdout();
}

TEST(ConsoleBox, FrameLinesAreSixtyFourColumns) {
  for (const std::string* line : {&kBoxTop, &kBoxBottom, &kBoxTitle, &kBoxVersion}) {
    // Two corners and 62 bars; size() would not do, as each box character takes three bytes.
    EXPECT_EQ(64u, Columns(*line)) << *line;
  }
  EXPECT_EQ("╔══════════════════════════════════════════════════════════════╗", kBoxTop);
  EXPECT_EQ("╚══════════════════════════════════════════════════════════════╝", kBoxBottom);
}

}  // namespace
}  // namespace tunlark::cli
