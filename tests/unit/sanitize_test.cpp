#include <gtest/gtest.h>

#include "database/helpers.h"

namespace tunlark::database {
namespace {

TEST(SanitizeFilename, Table) {
  static const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"My iPhone", "My_iPhone"},
      {"Мой-ноутбук 2", "Мой_ноутбук_2"},
      {"a.b,c", "a_b_c"},
      {"--- ", "client"},
      {"", "client"},
      {"Ünï", "n"},
      {"ЁжиК ёлка", "ЁжиК_ёлка"},
      {"__a__b__", "a_b"},
      {"a  -  b", "a_b"},
      {"../../etc/passwd", "etc_passwd"},
      {"line\r\nbreak", "line_break"},
      {"quote\"semi;", "quote_semi"},
      {"日本", "client"},
      {"emoji 😀 ok", "emoji_ok"},
      {"Ґанок", "анок"},  // Ukrainian letters lie outside а-я
      {"x\xff"
       "y",
       "x_y"},                // an invalid byte is one character
      {"\xd0", "client"},     // a cut-off sequence
      {"\xd0\xd0\xb0", "а"},  // a lone lead byte before a valid letter
      {"\xc0\xaf"
       "z",
       "z"},  // overlong form of "/"
      {"\xed\xa0\x80"
       "q",
       "q"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, SanitizeFilename(c.name)) << "name: " << c.name;
  }
}

}  // namespace
}  // namespace tunlark::database
