#include "engine/common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::utf8 {
namespace {

// Each case is one sequence: whether it is well-formed, and what decoding its first byte gives.
struct Case {
  std::string bytes;
  bool valid;
  char32_t code_point;
  size_t len;
};

const Case kCases[] = {
    {"A", true, 0x41, 1},
    {std::string("\0", 1), true, 0, 1},
    {"\x7F", true, 0x7F, 1},
    {"\xC2\x80", true, 0x80, 2},
    {"\xDF\xBF", true, 0x7FF, 2},
    {"\xE0\xA0\x80", true, 0x800, 3},
    {"\xED\x9F\xBF", true, 0xD7FF, 3},
    {"\xEE\x80\x80", true, 0xE000, 3},
    {"\xEF\xBF\xBF", true, 0xFFFF, 3},
    {"\xF0\x90\x80\x80", true, 0x10000, 4},
    {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
    // Overlong forms.
    {"\xC0\x80", false, kReplacement, 1},
    {"\xC1\xBF", false, kReplacement, 1},
    {"\xE0\x9F\xBF", false, kReplacement, 1},
    {"\xF0\x8F\xBF\xBF", false, kReplacement, 1},
    // Surrogates and values above U+10FFFF.
    {"\xED\xA0\x80", false, kReplacement, 1},
    {"\xED\xBF\xBF", false, kReplacement, 1},
    {"\xF4\x90\x80\x80", false, kReplacement, 1},
    {"\xF5\x80\x80\x80", false, kReplacement, 1},
    {"\xFF", false, kReplacement, 1},
    // Lone continuation bytes, cut-off and interrupted sequences.
    {"\x80", false, kReplacement, 1},
    {"\xBF", false, kReplacement, 1},
    {"\xC3", false, kReplacement, 1},
    {"\xE2\x82", false, kReplacement, 1},
    {"\xF0\x9F\x98", false, kReplacement, 1},
    {"\xC3(", false, kReplacement, 1},
    {"\xE2(\xAC", false, kReplacement, 1},
    {"\xF0\x9F(\x80", false, kReplacement, 1},
};

TEST(Utf8Test, ValidationAndDecodingAgree) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.len, c.len);
    // Inside a longer text the verdict is the same; a bad sequence spoils the whole text.
    EXPECT_EQ(is_valid("x" + c.bytes + "y"), c.valid);
  }
  EXPECT_TRUE(is_valid(""));
}

TEST(Utf8Test, DecodingStopsAtTheEndOfTheText) {
  // Only the first two bytes of "€" are in view.
  std::string_view text("\xE2\x82\xAC", 2);
  EXPECT_FALSE(decode(text, 0).valid);
  EXPECT_EQ(decode(text, 0).len, 1u);
  EXPECT_EQ(decode("a\xE2\x82\xAC", 1).code_point, 0x20ACu);
}

TEST(Utf8Test, AppendRoundTripsEveryScalarValue) {
  std::string out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar(cp)) continue;
    out.clear();
    append(cp, out);
    Decoded d = decode(out, 0);
    ASSERT_TRUE(d.valid) << static_cast<uint32_t>(cp);
    ASSERT_EQ(d.code_point, cp);
    ASSERT_EQ(d.len, out.size()) << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8Test, AppendWritesReplacementForNonScalarValues) {
  for (char32_t cp :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out = "a";
    append(cp, out);
    EXPECT_EQ(out, "a\xEF\xBF\xBD") << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace vantrel::utf8
