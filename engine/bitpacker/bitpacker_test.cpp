/*
 * Tests the fixed-width bit stream against an independent bit-by-bit reading. It covers golden
 * bytes, random round trips at widths 0 to 64 through both the byte-vector and the Write-sink
 * forms of BitPacker, runs of mixed widths, and the width limits of BitUnpacker. read_bit_field is
 * checked at every address, including past the end. The range lookup unpack_u32_batch, its
 * 32-value block decoder and its two filter forms are each compared with a simpler computation.
 */
#include "engine/bitpacker/bitpacker.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Reads `num_bits` bits at bit `pos` one bit at a time: an independent reading of the layout.
uint64_t reference_read(const std::vector<uint8_t>& data, uint64_t pos, uint32_t num_bits) {
  uint64_t v = 0;
  for (uint32_t k = 0; k < num_bits; ++k) {
    uint64_t bit = pos + k;
    // data.at throws for a byte past the vector, so callers must only ask for bits that exist; the
    // read_bit_field test pads its copy with zeros for this reason.
    if ((data.at(bit / 8) >> (bit % 8)) & 1) v |= uint64_t{1} << k;
  }
  return v;
}

uint64_t random_value(std::mt19937_64& rng, uint32_t num_bits) {
  // A shift by 64 is undefined in C++, so width 0 returns early and width 64 below takes the raw
  // draw instead of building a mask.
  if (num_bits == 0) return 0;
  uint64_t v = rng();
  return num_bits == 64 ? v : v & ((uint64_t{1} << num_bits) - 1);
}

std::vector<uint8_t> pack(const std::vector<uint64_t>& values, uint8_t num_bits) {
  std::vector<uint8_t> out;
  BitPacker packer;
  for (uint64_t v : values) packer.write(v, num_bits, out);
  // Without this flush the bits still staged in the packer would never reach out.
  packer.flush(out);
  return out;
}

TEST(BitPacker, GoldenBytes) {
  std::vector<uint8_t> data = pack({1, 2, 3, 4, 5}, 3);
  // Tracing width 3: 1 sits at bits 0-2, 2 at bits 3-5 (0x10), and the low two bits of 3 at bits
  // 6-7 (0xC0), so byte 0 is 0xD1. The top bit of 3 is bit 8 (0), 4 sits at bits 9-11 (0x08) and 5
  // at bits 12-14 (0x50), giving 0x58. The 15 bits round up to two bytes.
  EXPECT_EQ(data, (std::vector<uint8_t>{0xD1, 0x58}));
  BitUnpacker unpacker(3);
  EXPECT_EQ(unpacker.get(4, data), 5u);  // fewer than 8 bytes left: the tail path
  EXPECT_EQ(unpacker.get(0, data), 1u);

  // A full word is written as 8 little-endian bytes, the rest as few bytes as hold it.
  EXPECT_EQ(pack({0x0123456789ABCDEFull, 0xFF}, 64),
            (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0xFF, 0, 0, 0, 0,
                                  0, 0, 0}));
  // Three one-bit values fill bits 0 to 2 of a single byte.
  EXPECT_EQ(pack({1, 1, 1}, 1), (std::vector<uint8_t>{0x07}));
  // Nine bits need two bytes, and the ninth bit sits alone in the second byte.
  EXPECT_EQ(pack({0x1FF}, 9), (std::vector<uint8_t>{0xFF, 0x01}));
  // Width 0 stores nothing, so any count of values gives an empty stream.
  EXPECT_TRUE(pack({0, 0, 0}, 0).empty());
}

TEST(BitPacker, RandomRoundTripsAtEveryWidth) {
  std::mt19937_64 rng(0xB17);
  for (uint32_t num_bits = 0; num_bits <= 64; ++num_bits) {
    // These sizes put the last value just before, at and after a full staged word and byte
    // boundaries.
    for (size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 1000}) {
      std::vector<uint64_t> values(n);
      for (auto& v : values) v = random_value(rng, num_bits);
      // The top of the width is where faults hide.
      if (n > 2 && num_bits > 0) values[1] = num_bits == 64 ? ~0ull : (1ull << num_bits) - 1;
      std::vector<uint8_t> data = pack(values, static_cast<uint8_t>(num_bits));
      // ceil(n*w/8); for example, 9 values at 7 bits are 63 bits, which is 8 bytes.
      ASSERT_EQ(data.size(), (n * num_bits + 7) / 8) << "width " << num_bits << " n " << n;
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(reference_read(data, i * num_bits, num_bits), values[i])
            << "width " << num_bits << " index " << i;
      }
      // Widths 57 to 63 are checked only by the bit-by-bit reading, because BitUnpacker panics for
      // them.
      if (num_bits <= 56 || num_bits == 64) {
        BitUnpacker unpacker(num_bits);
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(unpacker.get(static_cast<uint32_t>(i), data), values[i])
              << "width " << num_bits << " index " << i;
        }
      }
      // Through a byte sink the bytes are the same.
      std::vector<uint8_t> via_writer;
      VecWriter writer(via_writer);
      BitPacker packer;
      for (uint64_t v : values)
        ASSERT_TRUE(packer.write(v, static_cast<uint8_t>(num_bits), writer));
      // close rather than flush, so the Write form must also push out the staged bits; its bytes
      // must then equal the vector form's.
      ASSERT_TRUE(packer.close(writer));
      ASSERT_EQ(via_writer, data);
    }
  }
}

TEST(BitPacker, MixedWidthsAndRunsStartOnByteBoundaries) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data;
  BitPacker packer;
  struct Entry {
    uint64_t bit;
    uint32_t width;
    uint64_t value;
  };
  std::vector<Entry> written;
  uint64_t bit = 0;
  for (int run = 0; run < 20; ++run) {
    for (int i = 0; i < 37; ++i) {
      // rng() % 65 picks any width from 0 to 64, so values cross staged words at arbitrary
      // offsets.
      uint32_t w = static_cast<uint32_t>(rng() % 65);
      uint64_t v = random_value(rng, w);
      packer.write(v, static_cast<uint8_t>(w), data);
      written.push_back({bit, w, v});
      bit += w;
    }
    packer.flush(data);
    // Each flush pads to the next byte; the expected address is rounded up the same way, so the
    // size check shows flush adds no extra byte.
    bit = (bit + 7) / 8 * 8;
    ASSERT_EQ(data.size() * 8, bit);
  }
  // Checked only after all runs, so later writes must leave earlier bytes untouched.
  for (const auto& e : written) ASSERT_EQ(reference_read(data, e.bit, e.width), e.value);
}

TEST(BitUnpacker, WidthLimits) {
  // Widths 57 to 63 cannot be read with one 8-byte load at unaligned addresses, and widths above
  // 64 do not exist; each must panic with bit_mask_for_width's message.
  for (uint32_t w : {57u, 58u, 60u, 63u, 65u, 100u}) {
    try {
      BitUnpacker unpacker(w);
      FAIL() << "width " << w << " accepted";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    }
  }
  EXPECT_EQ(BitUnpacker(0).mask(), 0u);
  EXPECT_EQ(BitUnpacker(56).mask(), (uint64_t{1} << 56) - 1);
  EXPECT_EQ(BitUnpacker(64).mask(), ~uint64_t{0});

  struct Case {
    uint64_t value;
    uint8_t bits;
  };
  // 0 needs 0 bits, and 255 and 256 straddle a byte. 2^56 has 57 significant bits, so it is raised
  // to 64.
  const Case cases[] = {{0, 0},           {1, 1},     {2, 2},
                        {255, 8},         {256, 9},   {(1ull << 56) - 1, 56},
                        {1ull << 56, 64}, {~0ull, 64}};
  for (const auto& c : cases) EXPECT_EQ(compute_num_bits(c.value), c.bits) << c.value;
}

// Every width at every bit address of a short random stream, near and past its end included,
// against the bit-by-bit reading with missing bytes taken as zero.
TEST(ReadBitField, MatchesTheBitByBitReadingEverywhere) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(13);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> padded = data;
  // Sixteen zero bytes let reference_read model the zero padding without data.at throwing: the
  // farthest read, 64 bits at byte 14, ends in byte 21.
  padded.resize(data.size() + 16, 0);
  for (uint32_t width = 0; width <= 56; ++width) {
    // Addresses run two bytes past the end, which hits the padded path, the all-zero word and
    // every shift from 0 to 7.
    for (uint64_t bit = 0; bit < 8 * (data.size() + 2); ++bit) {
      EXPECT_EQ(read_bit_field(data, bit, bit_mask_for_width(width)),
                reference_read(padded, bit, width))
          << "width " << width << ", bit " << bit;
    }
  }
  // Width 64 is tried only at byte-aligned addresses, the only ones where one load holds it.
  for (uint64_t byte = 0; byte <= data.size() + 1; ++byte) {
    EXPECT_EQ(read_bit_field(data, 8 * byte, bit_mask_for_width(64)),
              reference_read(padded, 8 * byte, 64))
        << "byte " << byte;
  }
  // An empty span reads as zero at any address.
  EXPECT_EQ(read_bit_field({}, 1000, ~uint64_t{0}), 0u);
}

TEST(BitUnpacker, WidthZeroAndReadsPastTheData) {
  BitUnpacker zero(0);
  std::vector<uint8_t> empty;
  EXPECT_EQ(zero.get(0, empty), 0u);
  // At width 0 every address is 0, so even index 1000000 on empty data passes the bound check.
  EXPECT_EQ(zero.get(1'000'000, empty), 0u);
  std::vector<uint32_t> out = {99, 98};
  // out is replaced, not appended to: 99 and 98 vanish, and every id of [3, 10) matches the value
  // 0.
  zero.unpack_u32_batch(0, 0, 3, 10, empty, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9}));
  // The range [1, 5] excludes the only stored value 0, so the output is emptied.
  zero.unpack_u32_batch(1, 5, 3, 10, empty, out);
  EXPECT_TRUE(out.empty());

  std::vector<uint8_t> data = pack({1, 2, 3, 4, 5}, 3);
  BitUnpacker three(3);
  EXPECT_EQ(three.get(5, data), 0u);  // starts in the last byte: zero padded
  EXPECT_EQ(three.get(6, data), 0u);  // starts exactly at the end: nothing left, reads as 0
  // Index 100 at width 3 starts at bit 300, byte 37, which is far past the two bytes.
  EXPECT_THROW(three.get(100, data), Panic);
  try {
    // Seven ids at width 3 need 21 bits, or three bytes, but the stream holds two, so the whole
    // run is rejected.
    three.unpack_u32_batch(0, 7, 0, 7, data, out);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Requested index is out of bounds.");
  }
}

// Reference: the ids of [start, end) whose values lie in [low, high], one get at a time.
std::vector<uint32_t> ids_one_by_one(const BitUnpacker& u, std::span<const uint8_t> data,
                                     uint64_t low, uint64_t high, uint32_t start, uint32_t end) {
  std::vector<uint32_t> ids;
  for (uint32_t id = start; id < end; ++id) {
    uint64_t v = u.get(id, data);
    if (low <= v && v <= high) ids.push_back(id);
  }
  return ids;
}

TEST(BitUnpacker, RangeLookupMatchesSingleGets) {
  std::mt19937_64 rng(42);
  std::vector<uint32_t> widths;
  for (uint32_t w = 0; w <= 56; ++w) widths.push_back(w);
  widths.push_back(64);
  for (uint32_t num_bits : widths) {
    // Over 300 values, so runs span many 32-value blocks plus a tail.
    const uint32_t n = 300 + static_cast<uint32_t>(rng() % 200);
    std::vector<uint64_t> values(n);
    for (auto& v : values) v = random_value(rng, num_bits);
    std::vector<uint8_t> data = pack(values, static_cast<uint8_t>(num_bits));
    BitUnpacker u(num_bits);
    for (int round = 0; round < 40; ++round) {
      // start and end are drawn independently, so many rounds have end < start; these must give no
      // ids, as in the reference loop.
      uint32_t start = static_cast<uint32_t>(rng() % (n + 1));
      uint32_t end = static_cast<uint32_t>(rng() % (n + 1));
      // Every fourth round forces an ordered id range.
      if (round % 4 == 0) end = std::max(start, end);
      uint64_t a = values.empty() ? 0 : values[rng() % n];
      uint64_t b = values.empty() ? 0 : values[rng() % n];
      uint64_t low = std::min(a, b), high = std::max(a, b);
      // Rounds 1 to 3 cover the full value range, a low bound above every 32-bit value, and an
      // open top.
      if (round == 1) low = 0, high = ~0ull;
      if (round == 2) low = 1ull << 32, high = ~0ull;
      if (round == 3) high = ~0ull;
      // A stale entry proves that the output is replaced rather than appended to.
      std::vector<uint32_t> out = {12345};
      u.unpack_u32_batch(low, high, start, end, data, out);
      ASSERT_EQ(out, ids_one_by_one(u, data, low, high, start, end))
          << "width " << num_bits << " ids [" << start << ", " << end << ") values [" << low << ", "
          << high << "]";
    }
  }
}

TEST(BitUnpacker, RangeLookupEdgeCases) {
  std::mt19937_64 rng(5);
  // Ids [5, 100) at width 7: 3 single values, two blocks of 32, then the rest.
  std::vector<uint64_t> values(100);
  for (auto& v : values) v = random_value(rng, 7);
  std::vector<uint8_t> data = pack(values, 7);
  BitUnpacker u(7);
  std::vector<uint32_t> out;
  u.unpack_u32_batch(10, 90, 5, 100, data, out);
  EXPECT_EQ(out, ids_one_by_one(u, data, 10, 90, 5, 100));
  EXPECT_FALSE(out.empty());

  // Width 32 values at the top of the range: low above 2^32 - 1 matches nothing, high above it
  // counts as 2^32 - 1.
  std::vector<uint64_t> big = {0xFFFFFFFF, 0, 0xFFFFFFFE, 7};
  std::vector<uint8_t> big_data = pack(big, 32);
  BitUnpacker u32(32);
  // A low bound of 2^32 lies above every 32-bit value, so nothing matches.
  u32.unpack_u32_batch(1ull << 32, ~0ull, 0, 4, big_data, out);
  EXPECT_TRUE(out.empty());
  // Only 0xFFFFFFFF at id 0 and 0xFFFFFFFE at id 2 lie in the range; 0 and 7 do not.
  u32.unpack_u32_batch(0xFFFFFFFE, 1ull << 40, 0, 4, big_data, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2}));
  // Wider values: one by one, and low above 2^32 can match.
  std::vector<uint64_t> wide = {1ull << 40, 5, (1ull << 40) + 1};
  std::vector<uint8_t> wide_data = pack(wide, 41);
  BitUnpacker u41(41);
  // At 41 bits each value is tested against the full 64-bit bounds, so ids 0 and 2 match.
  u41.unpack_u32_batch(1ull << 40, ~0ull, 0, 3, wide_data, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 2}));
  // An empty or reversed id range gives no id.
  u.unpack_u32_batch(0, 127, 50, 50, data, out);
  EXPECT_TRUE(out.empty());
  u.unpack_u32_batch(0, 127, 60, 50, data, out);
  EXPECT_TRUE(out.empty());
}

TEST(BitUnpacker, BlockDecoderMatchesGets) {
  std::mt19937_64 rng(9);
  for (uint32_t w = 0; w <= 32; ++w) {
    std::vector<uint64_t> values(32);
    for (auto& v : values) v = random_value(rng, w);
    std::vector<uint8_t> data = pack(values, static_cast<uint8_t>(w));
    // 32 values at w bits are 32w bits, exactly the 4w bytes that unpack_block32 reads.
    ASSERT_EQ(data.size(), 4u * w);
    uint32_t out[32];
    unpack_block32(w, data.data(), out);
    for (size_t i = 0; i < 32; ++i) ASSERT_EQ(out[i], values[i]) << "width " << w;
  }
}

TEST(BitUnpacker, VectorFilterMatchesScalar) {
  // The vector filter may run only where the processor supports it.
  if (!filter_range_has_avx2()) GTEST_SKIP() << "no 256-bit integer vectors on this processor";
  std::mt19937_64 rng(11);
  for (size_t n : {0, 1, 7, 8, 9, 31, 64, 1001}) {
    std::vector<uint32_t> values(n);
    // Multiples of 0x11111111 from 0 to 15 repeat often and include 0 and 0xFFFFFFFF, the edges of
    // the bounds.
    for (auto& v : values) v = static_cast<uint32_t>(rng() % 16) * 0x11111111u;
    // The last pair has low above high and must match nothing.
    for (auto [low, high] : {std::pair<uint32_t, uint32_t>{0, 0xFFFFFFFF},
                             {0x33333333, 0x99999999},
                             {0xFFFFFFFF, 0xFFFFFFFF},
                             {5, 4}}) {
      std::vector<uint32_t> a = values, b = values;
      // Only the first na or nb entries are results, so both vectors are cut to their counts
      // before comparing.
      size_t na = filter_range_scalar(low, high, 1000, a);
      size_t nb = filter_range_avx2(low, high, 1000, b);
      a.resize(na);
      b.resize(nb);
      ASSERT_EQ(a, b) << "n " << n << " low " << low;
    }
  }
}

}  // namespace
}  // namespace vantrel
