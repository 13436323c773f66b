#include "engine/common/whitespace.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

TEST(TrimWhitespace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  alpha beta  ", "alpha beta"},
      {"\u00A0\u0085x\u3000", "x"},
      {"\u1680\u2000\u200A\u2028\u2029\u202F\u205Fword\u205F\u202F", "word"},
      {"a\u3000b", "a\u3000b"},  // inner white space stays
      // Not white space: zero-width space, BOM, ideographic characters near U+3000.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"\u3001", "\u3001"},
      {"é ", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

TEST(TrimWhitespace, IllFormedBytesAreNotWhiteSpace) {
  // A stray continuation byte, a lone lead byte and a truncated U+3000 end the trimming there.
  EXPECT_EQ(trim_whitespace(" \x80 "), "\x80");
  EXPECT_EQ(trim_whitespace("\xC2 x"), "\xC2 x");
  EXPECT_EQ(trim_whitespace("x \xE3\x80"), "x \xE3\x80");
  // A continuation byte that follows a white-space-looking tail is not part of it.
  EXPECT_EQ(trim_whitespace("x\xE3\x80\x80\x80"), "x\xE3\x80\x80\x80");
  EXPECT_EQ(trim_whitespace(std::string("\0 a", 3)), std::string("\0 a", 3));
}

}  // namespace
}  // namespace vantrel
