/*
 * Tests FileSlice over a ten-byte buffer holding 0 to 9, and SharedBytes beside it. Splitting and
 * slicing keep one shared source, and each out-of-range call panics with its exact text, also when
 * a slice serves as a ByteSource. Reads, the empty slice and slices nested through FileSliceSource
 * behave, and debug text prints the range in three radixes. SharedBytes consumes little-endian
 * integers from its front and reports short input as UnexpectedEof.
 */
#include "engine/common/file_slice.h"

#include <gtest/gtest.h>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

FileSlice ten_bytes() {
  std::vector<uint8_t> bytes(10);
  for (int i = 0; i < 10; ++i) bytes[i] = static_cast<uint8_t>(i);
  return FileSlice(SharedBytes::from_vector(bytes));
}

// Returns the text of the Panic that f throws, or "no panic"; any other exception passes through
// to the test.
std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

TEST(FileSliceTest, SplitAndSliceShareTheSource) {
  FileSlice s = ten_bytes();
  // Splitting at the full length is allowed and leaves an empty right half.
  auto [left, right] = s.split(10);
  EXPECT_EQ(left.len(), 10u);
  EXPECT_TRUE(right.is_empty());
  auto [a, b] = s.split(4);
  EXPECT_EQ(a.len(), 4u);
  EXPECT_EQ(b.len(), 6u);
  EXPECT_EQ(b.source().get(), s.source().get());
  // b covers absolute bytes 4 to 9, so its relative range 1..3 reads bytes 5 and 6.
  auto bytes = b.slice(1, 3).read_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->to_vector(), (std::vector<uint8_t>{5, 6}));
  auto [head, tail] = s.split_from_end(3);
  EXPECT_EQ(tail.read_bytes()->to_vector(), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_EQ(head.len(), 7u);
  EXPECT_EQ(s.slice_from(8).len(), 2u);
  EXPECT_EQ(s.slice_to(0).len(), 0u);
}

TEST(FileSliceTest, AssertionTexts) {
  FileSlice s = ten_bytes();
  // As a byte source, a slice keeps the texts of its synchronous and asynchronous reads.
  FileSliceSource as_source(s);
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { s.split(11); }, "assertion failed: end <= orig_range.end"},
      {[&] { s.slice(11, std::nullopt); }, "assertion failed: start <= orig_range.end"},
      {[&] { s.slice(5, 4); }, "assertion failed: end >= start"},
      {[&] { s.slice_from(3).slice(0, SIZE_MAX); }, "assertion failed: end >= start"},
      {[&] { s.slice(2, 12); }, "assertion failed: end <= orig_range.end"},
      {[&] { (void)s.read_bytes_slice(0, 11); },
       "end of requested range exceeds the fileslice length (11 > 10)"},
      {[&] { (void)s.read_bytes_slice_async(0, 11); }, "`to` exceeds the fileslice length"},
      {[&] { (void)as_source.read_range(0, 11); },
       "end of requested range exceeds the fileslice length (11 > 10)"},
      {[&] { (void)as_source.read_range_async(0, 11); }, "`to` exceeds the fileslice length"},
  };
  // Each case must panic, and with exactly the listed text.
  for (const auto& c : cases) EXPECT_EQ(panic_text(c.call), c.text);
}

TEST(FileSliceTest, ReadsAndEmpty) {
  FileSlice s = ten_bytes();
  EXPECT_TRUE(s.read_bytes_slice(4, 4)->is_empty());
  EXPECT_EQ(s.read_bytes_slice_async(2, 4).get()->to_vector(), (std::vector<uint8_t>{2, 3}));
  FileSlice e = FileSlice::empty();
  EXPECT_TRUE(e.is_empty());
  EXPECT_EQ(e.len(), 0u);
  EXPECT_TRUE(e.read_bytes()->is_empty());
  // A slice can be the source of another slice.
  FileSlice nested(std::make_shared<const FileSliceSource>(s.slice(2, 8)));
  EXPECT_EQ(nested.read_bytes_slice(0, 2)->to_vector(), (std::vector<uint8_t>{2, 3}));
}

TEST(FileSliceTest, DebugText) {
  FileSlice s = ten_bytes().slice(3, 10);
  EXPECT_EQ(s.debug(), "FileSlice(SharedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=10), 3..10)");
  // In hex, 10 prints as a single "a", so the hex text is one character shorter; cutting at the
  // decimal length minus six leaves its last five characters.
  EXPECT_EQ(s.debug(FileSlice::Radix::kLowerHex).substr(s.debug().size() - 6), "3..a)");
  EXPECT_EQ(s.debug(FileSlice::Radix::kUpperHex).substr(s.debug().size() - 6), "3..A)");
}

TEST(SharedBytesTest, SlicingAndLittleEndianReads) {
  // Reads consume from the front: u32 gives 1, u64 gives 2, and one byte is left, too few for a
  // u32.
  auto b = SharedBytes::from_vector({1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7});
  EXPECT_EQ(*b.read_u32(), 1u);
  EXPECT_EQ(*b.read_u64(), 2u);
  auto r = b.read_u32();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
  // The failed read consumed nothing, so the single byte is still there.
  EXPECT_EQ(b.len(), 1u);
  EXPECT_EQ(*b.read_u8(), 7u);
  auto [x, y] = SharedBytes::copy_of(std::string_view("hello")).split(2);
  EXPECT_EQ(x.as_string_view(), "he");
  EXPECT_EQ(y.as_string_view(), "llo");
  EXPECT_THROW(y.slice(2, 4), Panic);
  // With twelve bytes, debug lists ten and then "..".
  EXPECT_EQ(SharedBytes::from_vector(std::vector<uint8_t>(12, 1)).debug(),
            "SharedBytes([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, ..], len=12)");
}

}  // namespace
}  // namespace vantrel
