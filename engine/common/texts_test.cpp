/*
 * Checks the text formatters and IoError's display and debug texts against fixed expected strings.
 * Each function gets its own table of cases, and the failing input is printed where it is a
 * number.
 */
#include "engine/common/texts.h"

#include <gtest/gtest.h>

#include "engine/common/io_error.h"

namespace vantrel {
namespace {

TEST(TextsTest, ByteSizes) {
  // 5 << 40 = 5497558138880 reaches 1e12 and shows as "5.50 TB". 2e18 stays in PB as "2000.00 PB",
  // since no larger unit exists.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.00 KB"},
               {1500, "1.50 KB"},
               {1234567, "1.23 MB"},
               {1500000, "1.50 MB"},
               {2000000, "2.00 MB"},
               {3000000000, "3.00 GB"},
               {uint64_t{5} << 40, "5.50 TB"},
               {2000000000000000000u, "2000.00 PB"}};
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

TEST(TextsTest, DebugQuote) {
  // The cases cover each named escape and DEL as a one-byte control. U+0085 and U+009F are escaped
  // as two-byte controls while U+00E0 is kept, and stray bytes are shown in hex.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"nel\xc2\x85 del\x7f \xc2\x9f\xc3\xa0", "\"nel\\u{85} del\\u{7f} \\u{9f}\xc3\xa0\""},
      {"bad\x80", "\"bad\\x80\""},
      {"/x\xff\xfe/y", "\"/x\\xFF\\xFE/y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(TextsTest, DateTimeDebug) {
  // The cases include a negative fraction that borrows a second, and the leap day 2000-02-29,
  // which goes through the March-based year shift of the date conversion.
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-500000000, "1969-12-31T23:59:59.5Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {951782400LL * 1'000'000'000, "2000-02-29T00:00:00Z"},
      {1700000000LL * 1'000'000'000 + 120000000, "2023-11-14T22:13:20.12Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_datetime_debug(c.nanos), c.text) << c.nanos;
}

TEST(IoErrorTest, OsAndCustomTexts) {
  IoError os = IoError::from_errno(ENOENT);
  EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
  // The expected text assumes ENOENT is error 2 with its usual system message.
  EXPECT_EQ(os.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  IoError c = IoError::custom(IoErrorKind::InvalidData, "bad \"x\"");
  EXPECT_EQ(c.display(), "bad \"x\"");
  EXPECT_EQ(c.debug(), "Custom { kind: InvalidData, error: \"bad \\\"x\\\"\" }");
}

}  // namespace
}  // namespace vantrel
