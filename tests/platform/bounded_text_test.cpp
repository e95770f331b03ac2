#include "platform/bounded_text.h"

#include <gtest/gtest.h>

#include <string>

namespace mirn {
namespace {

TEST(BoundedText, KeepsShortTextsAndCutsLongOnesAtWholeCharacters) {
  struct Row {
    std::string text;
    std::size_t most;
    std::string expected;
  };
  const Row rows[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcdef", 4, "abcd [2 more bytes cut]"},
      // "é" is two bytes: a cut within it keeps neither.
      {"abc\xC3\xA9z", 4, "abc [3 more bytes cut]"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC [3 more bytes cut]"},
  };
  for (const Row& row : rows) EXPECT_EQ(boundedText(row.text, row.most), row.expected) << row.text;
}

}  // namespace
}  // namespace mirn
