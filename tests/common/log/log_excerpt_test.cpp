// How much of an outside text a log line carries.
#include <gtest/gtest.h>

#include "common/log/log_excerpt.h"

namespace {

TEST(LogExcerptTest, CutsLongTextsAtACharacterBoundaryAndNamesTheirLength) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab" + euro + "z", 4, "ab... (6 bytes)"},  // the limit falls inside the euro sign
      {"a" + euro + "z", 4, "a" + euro + "... (5 bytes)"},
      {std::string(10, '\x80'), 4, "\x80... (10 bytes)"},  // no UTF-8: cut near the limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogExcerpt(c.text, c.limit), c.expected) << c.text;
  }
  EXPECT_EQ(LogExcerpt(std::string(100000, 'x')).size(), kLogExcerptBytes + std::string("... (100000 bytes)").size());
}

}  // namespace
