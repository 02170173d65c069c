#include "database/text.h"

#include <gtest/gtest.h>

namespace tunlark::database {
namespace {

using Words = std::vector<std::string>;

TEST(Text, TrimAndFields) {
  EXPECT_EQ("a b", Trim(" \t\r\n\v\fa b\n"));
  EXPECT_EQ("", Trim(" \n "));
  EXPECT_EQ((Words{"wg0", "KEY=", "51820", "off"}), Fields("  wg0\tKEY=  51820\noff \n"));
  EXPECT_EQ(Words{}, Fields(" \t\n"));
}

TEST(Text, SplitKeepsEmptyPieces) {
  EXPECT_EQ((Words{"a", "", "b", ""}), Split("a\t\tb\t", '\t'));
  EXPECT_EQ(Words{""}, Split("", ','));
}

TEST(Text, ParseInt64) {
  static const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, ParseInt64(c.text)) << c.text;
}

}  // namespace
}  // namespace tunlark::database
