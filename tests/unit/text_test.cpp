/*
 * Checks the edge cases of the text helpers: trimming, splitting, strict integer parsing and UTF-8
 * decoding. The tests share no state. Parsing and decoding run from tables, so a new case is one
 * more row.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace tunlark::platform {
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
  // Split gives one more piece than there are separators, so empty input yields one empty piece;
  // Fields yields none for blank input.
  EXPECT_EQ(Words{""}, Split("", ','));
}

TEST(Text, ParseInt64) {
  // One past either end of the range gives nullopt, not a clamped value, and surrounding spaces
  // are refused rather than trimmed.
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

TEST(Text, DecodeRuneTakesOnlyShortestFormScalarValues) {
  struct Case {
    std::string text;
    char32_t value;
    size_t length;
  };
  // A malformed sequence has length 1 however many bytes it spans, so a caller stepping by length
  // still advances.
  const Case cases[] = {
      {"a", U'a', 1},
      {"я!", U'я', 2},
      {"€", U'€', 3},
      {"😀", U'😀', 4},
      {"\xC0\xAF", kInvalidRune, 1},          // overlong "/"
      {"\xED\xA0\x80", kInvalidRune, 1},      // a surrogate
      {"\xF4\x90\x80\x80", kInvalidRune, 1},  // beyond U+10FFFF
      {"\xE2\x82", kInvalidRune, 1},          // cut short
      {"\x80", kInvalidRune, 1},              // a continuation byte first
      {"\xFF", kInvalidRune, 1},
  };
  for (const auto& c : cases) {
    Rune rune = DecodeRune(c.text);
    EXPECT_EQ(c.value, rune.value) << c.text;
    EXPECT_EQ(c.length, rune.length) << c.text;
  }
}

}  // namespace
}  // namespace tunlark::platform
