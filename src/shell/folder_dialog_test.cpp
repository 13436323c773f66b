#include "src/shell/folder_dialog.h"

#include <gtest/gtest.h>

namespace folioscan::shell {
namespace {

TEST(PathToTextLossy, ReplacesEachBrokenSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"/home/a/Müller 😀", "/home/a/Müller 😀"},
      {"", ""},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xff\xfe", r + r},
      // The valid start of a character cut short is one sequence.
      {"x\xe2\x82", "x" + r},
      {"\xe2\x82"
       "A",
       r + "A"},
      {"\xf0\x9f\x98"
       "x",
       r + "x"},
      {"\xf0\x9f\x98", r},
      // Bytes that can never start or continue a character go one by one.
      {"\xc0\xaf", r + r},
      {"\xe0\x80\x80", r + r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\x80"
       "a",
       r + "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_to_text_lossy(c.bytes), c.text) << c.text;
}

}  // namespace
}  // namespace folioscan::shell
