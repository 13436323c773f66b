/*
 * Checks the VInt codec against golden bytes, sink output, length boundaries, random round trips,
 * truncated input and the 32-bit reader's limit. The golden table fixes the wire form: 300 is
 * 0b100101100, so its low group 0x2C comes first, and the terminator 0x02|0x80 = 0x82 follows.
 */
#include "engine/common/vint.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/writer.h"

namespace vantrel {
namespace {

std::vector<uint8_t> encode(uint64_t v) {
  std::vector<uint8_t> out;
  append_vint(v, out);
  return out;
}

// Each case is checked three ways: through `append_vint`, through the array form of `write_vint`,
// and through `vint_len`.
TEST(VIntTest, GoldenEncodings) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16384, {0x00, 0x00, 0x81}},
      {uint64_t{1} << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}},
      {~uint64_t{0}, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.value), c.bytes) << c.value;
    uint8_t buf[kMaxVIntLen];
    size_t n = write_vint(c.value, buf);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.bytes) << c.value;
    EXPECT_EQ(vint_len(c.value), c.bytes.size());
  }
}

// A sink that takes `room` bytes and then refuses, as a full disk does.
class FullSink final : public Write {
 public:
  explicit FullSink(size_t room) : room_(room) {}
  using Write::write_all;
  // A write fits whole or fails whole, and a failed write leaves `taken` unchanged.
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    if (bytes.size() > room_) {
      return IoFail(IoError::custom(IoErrorKind::Other, "No space left on device"));
    }
    room_ -= bytes.size();
    taken.insert(taken.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }
  std::vector<uint8_t> taken;

 private:
  size_t room_;
};

TEST(VIntTest, WriterGetsTheSameBytesAndPassesItsError) {
  std::vector<uint8_t> out;
  VecWriter writer(out);
  for (uint64_t v : {uint64_t{0}, uint64_t{300}, ~uint64_t{0}}) ASSERT_TRUE(write_vint(v, writer));
  std::vector<uint8_t> expected;
  for (uint64_t v : {uint64_t{0}, uint64_t{300}, ~uint64_t{0}}) append_vint(v, expected);
  EXPECT_EQ(out, expected);

  // The value goes out in one piece: a sink with room for one of its two bytes takes nothing.
  FullSink full(1);
  auto r = write_vint(300, full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "No space left on device");
  EXPECT_TRUE(full.taken.empty());
}

// The value 2^(7k)−1 fills exactly k groups, and the next value needs one more byte. For example,
// k = 1 gives 127 in one byte and 128 in two.
TEST(VIntTest, LengthBoundaries) {
  for (unsigned k = 1; k <= 9; ++k) {
    uint64_t below = (uint64_t{1} << (7 * k)) - 1;
    EXPECT_EQ(encode(below).size(), k) << k;
    if (7 * k < 64) {
      EXPECT_EQ(encode(below + 1).size(), k + 1) << k;
    }
  }
  // 2^56 sits just past the largest eight-byte value, 2^56−1.
  EXPECT_EQ(encode(uint64_t{1} << 56).size(), 9u);
}

TEST(VIntTest, RandomRoundTripAndCursorAdvance) {
  std::mt19937_64 rng(42);
  std::vector<uint8_t> buf;
  std::vector<uint64_t> values;
  for (int i = 0; i < 5000; ++i) {
    // A random shift of 0 to 63 bits spreads the values over every encoded length from 1 to 10
    // bytes. The fixed seed makes each run read the same values.
    uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    append_vint(v, buf);
  }
  std::span<const uint8_t> cursor(buf);
  for (uint64_t v : values) {
    auto r = read_vint(cursor);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, v);
  }
  EXPECT_TRUE(cursor.empty());
}

TEST(VIntTest, ReadStopsAfterTerminatorAndReportsTruncation) {
  // The trailing 0x05 has no terminator bit and must stay in the cursor after 300 is read.
  std::vector<uint8_t> bytes = {0x2C, 0x82, 0x05};
  std::span<const uint8_t> cursor(bytes);
  EXPECT_EQ(*read_vint(cursor), 300u);
  EXPECT_EQ(cursor.size(), 1u);

  // Neither byte has bit 7 set, so the reader runs out of input and empties the cursor.
  std::vector<uint8_t> truncated = {0x7F, 0x7F};
  std::span<const uint8_t> c2(truncated);
  auto r = read_vint(c2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().display(), "Reach end of buffer while reading VInt");
  EXPECT_TRUE(c2.empty());

  std::span<const uint8_t> empty;
  EXPECT_FALSE(read_vint(empty));
}

TEST(VIntTest, ThirtyTwoBitReader) {
  // 32 bits need five 7-bit groups, since four groups hold only 28 bits.
  std::vector<uint8_t> ok = encode(0xFFFFFFFFu);
  ASSERT_EQ(ok.size(), 5u);
  std::span<const uint8_t> c(ok);
  EXPECT_EQ(*read_vint_u32(c), 0xFFFFFFFFu);
  EXPECT_TRUE(c.empty());

  // The terminator is the sixth byte, one past the limit, so the read fails and the cursor keeps
  // all six bytes.
  std::vector<uint8_t> bad = {0, 0, 0, 0, 0, 0x81};
  std::span<const uint8_t> c2(bad);
  auto r = read_vint_u32(c2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Corrupted data. Invalid VInt 32");
  EXPECT_EQ(c2.size(), bad.size());
}

}  // namespace
}  // namespace vantrel
