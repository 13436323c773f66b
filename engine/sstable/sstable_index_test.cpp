/*
 * Tests the block index parts: the separator rule, the slope fit, the bit-packed address store
 * (round trips, exact bytes, damaged headers), an index read from a hand-built version-2 area, and
 * the single-block index. `open_store` splits a serialized store into the meta and data parts that
 * `BlockAddressStore::open` takes.
 */
#include "engine/sstable/sstable_index.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/sstable/leb128.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ShortenToSeparator, Cases) {
  struct Case {
    Bytes left, right, expected;
  };
  // Each expected result stays >= left and < right; left is left as it is when it is a prefix of
  // right or only 0xFF bytes follow the first differing byte.
  const std::vector<Case> cases = {
      {b("abcxyz"), b("abd"), b("abcy")},
      {b("abc"), b("abd"), b("abc")},
      {Bytes{'a', 'b', 0xFF, 0xFF}, b("b"), b("ac")},
      {Bytes{'a', 0xFF, 0xFF}, b("b"), Bytes{'a', 0xFF, 0xFF}},
      {b("ab"), b("abc"), b("ab")},
      {b(""), b("a"), b("")},
  };
  for (const auto& c : cases) {
    Bytes left = c.left;
    shorten_to_separator(left, c.right);
    EXPECT_EQ(left, c.expected);
  }
  Bytes equal = b("abc");
  // Equal keys break the precondition left < right and panic rather than return.
  EXPECT_THROW(shorten_to_separator(equal, b("abc")), Panic);
}

TEST(BestSlopeFit, Cases) {
  using Points = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    Points points;
    uint32_t slope;
    uint8_t width;
  };
  // Exactly linear points give their common slope with width 1; the width never drops to zero,
  // even with no points at all.
  const std::vector<Case> cases = {
      {{}, 0, 1},
      {{{1, 500}}, 500, 1},                                // k = 1: the single range point
      {{{1, 100}, {2, 200}, {3, 300}, {4, 400}}, 100, 1},  // evenly growing
      {{{1, 10}, {2, 20}, {3, 30}}, 10, 1},
      {{{1, 0}, {2, 100}}, 33, 7},  // slopes 0 and 50: (0 + 100 + 1) / 3 = 33; |0 - 33| = 33
  };
  for (const auto& c : cases) {
    auto [slope, width] = best_slope_fit(c.points);
    EXPECT_EQ(slope, c.slope);
    EXPECT_EQ(width, c.width);
  }
}

// Contiguous ranges of 100 to 4099 bytes and first ordinals rising by 1 to 50 each step, so
// ordinals are strictly increasing; the same seed always gives the same addresses.
std::vector<BlockAddress> make_addresses(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<BlockAddress> out;
  uint64_t start = 0, ordinal = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t len = 100 + rng() % 4000;
    out.push_back({{start, start + len}, ordinal});
    start += len;
    ordinal += 1 + rng() % 50;
  }
  return out;
}

// A serialized store is a little-endian u64 meta length, that many bytes of 36-byte headers, then
// the packed data; the input needs at least eight bytes.
std::optional<BlockAddressStore> open_store(const Bytes& serialized) {
  const uint64_t meta_len = read_le<uint64_t>(serialized.data());
  auto all = SharedBytes::copy_of(std::span<const uint8_t>(serialized));
  return BlockAddressStore::open(all.slice(8, 8 + meta_len), all.slice_from(8 + meta_len));
}

TEST(BlockAddressStore, RoundTripAcrossStoreBlocks) {
  // 127, 128 and 129 sit around the 128-entry store block; 129 spills one entry into a second
  // store block.
  for (size_t n : {size_t{1}, size_t{2}, size_t{127}, size_t{128}, size_t{129}, size_t{1000}}) {
    const auto addresses = make_addresses(n, static_cast<uint32_t>(n));
    const Bytes bytes = serialize_block_address_store(addresses);
    auto store = open_store(bytes);
    ASSERT_TRUE(store) << n;
    EXPECT_EQ(store->num_store_blocks(), (n + 127) / 128);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(store->block_address(i), addresses[i]) << n << " " << i;
      EXPECT_EQ(store->locate_ordinal(addresses[i].first_ordinal), i);
      // An ordinal inside a block but not its first must still map to that block; checked only
      // when the next block starts more than one ordinal later.
      if (i + 1 < n && addresses[i + 1].first_ordinal > addresses[i].first_ordinal + 1) {
        EXPECT_EQ(store->locate_ordinal(addresses[i].first_ordinal + 1), i);
      }
    }
    // Id n is one past the last block.
    EXPECT_FALSE(store->block_address(n));
  }
}

TEST(BlockAddressStore, LayoutOfEvenBlocksAndSecondStoreBlock) {
  // Starts 0, 100, 200, 300, end 400; ordinals 0, 10, 20, 30: every residual is the shift (1).
  std::vector<BlockAddress> even;
  for (uint64_t i = 0; i < 4; ++i) even.push_back({{i * 100, i * 100 + 100}, i * 10});
  const Bytes bytes = serialize_block_address_store(even);
  ASSERT_EQ(read_le<uint64_t>(bytes.data()), 36u);
  // Header offsets: 0 data offset, 8 reference start, 16 reference ordinal (u64s), 24 and 28
  // slopes (u32s), 32 and 33 widths, 34 entry count minus one; the data starts at 8 + 36 = 44.
  const uint8_t* h = bytes.data() + 8;
  EXPECT_EQ(read_le<uint32_t>(h + 24), 100u);  // range slope
  EXPECT_EQ(read_le<uint32_t>(h + 28), 10u);   // ordinal slope
  EXPECT_EQ(h[32], 1);                         // ordinal width
  EXPECT_EQ(h[33], 1);                         // range width
  EXPECT_EQ(read_le<uint16_t>(h + 34), 3u);    // k - 1
  // Seven residuals of one bit, all 1.
  EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.end()), Bytes{0x7F});

  const auto many = make_addresses(129, 5);
  const Bytes two = serialize_block_address_store(many);
  // 129 entries need two headers, so the meta area is 2 * 36 = 72 bytes.
  ASSERT_EQ(read_le<uint64_t>(two.data()), 72u);
  // Field 0 of the second header, at 8 + 36, is its offset into the data area.
  const uint64_t second_offset = read_le<uint64_t>(two.data() + 8 + 36);
  EXPECT_EQ(second_offset, two.size() - 8 - 72 - 1);  // the second holds one entry: one byte
  EXPECT_EQ(read_le<uint16_t>(two.data() + 8 + 36 + 34), 0u);
}

TEST(BlockAddressStore, UnreadableHeadersAreCorrupt) {
  const Bytes good = serialize_block_address_store(make_addresses(10, 1));
  struct Case {
    size_t offset;
    uint8_t value;
  };
  // Each case overwrites one byte of the only header, which starts at offset 8.
  const std::vector<Case> cases = {
      {8 + 33, 57},   // range width the reader cannot take
      {8 + 32, 0},    // ordinal width of zero
      {8 + 0, 0xF0},  // data offset past the data
      {8 + 34, 200},  // more than 128 entries
  };
  for (const auto& c : cases) {
    Bytes damaged = good;
    damaged[c.offset] = c.value;
    EXPECT_FALSE(open_store(damaged)) << c.offset;
  }
  // Data cut short: entries past it are none, not reads outside.
  auto all = SharedBytes::copy_of(std::span<const uint8_t>(good));
  // Meta is the single header and data is one byte; open accepts it, and entries whose bits lie
  // past that byte read as none.
  auto store = BlockAddressStore::open(all.slice(8, 44), all.slice(44, 45));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->block_address(9));
}

TEST(SSTableIndex, VersionTwoIndex) {
  // One raw block: value section LEB128 count 3, start 0, (length, ordinal step) pairs
  // (10, 0), (20, 5), (30, 7); keys "b", "d", "f".
  Bytes payload;
  // Ordinals accumulate 0, 0 + 5, 5 + 7 = 12; each range starts where the previous ended, from
  // start 0.
  for (uint64_t v : {3, 0, 10, 0, 20, 5, 30, 7}) append_leb128(v, payload);
  for (char c : {'b', 'd', 'f'}) {
    // Key header 0x10 is keep 0, add 1, packed as keep | add << 4.
    payload.push_back(0x10);
    payload.push_back(static_cast<uint8_t>(c));
  }
  Bytes area;
  // The block word counts the flag byte plus the payload; flag 0 marks a raw block.
  append_le<uint32_t>(static_cast<uint32_t>(payload.size() + 1), area);
  area.push_back(0);
  area.insert(area.end(), payload.begin(), payload.end());
  // A zero word ends the list of blocks.
  append_le<uint32_t>(0, area);
  area.push_back(0xAB);  // after the end marker: not read
  auto index = SSTableIndex::open_v2(SharedBytes::copy_of(std::span<const uint8_t>(area)));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->block_address(0), (BlockAddress{{0, 10}, 0}));
  EXPECT_EQ(index->block_address(1), (BlockAddress{{10, 30}, 5}));
  EXPECT_EQ(index->block_address(2), (BlockAddress{{30, 60}, 12}));
  EXPECT_FALSE(index->block_address(3));
  // Index keys are b, d, f: c and d both map to block 1, and g lies past f.
  EXPECT_EQ(*index->locate_key(b("c")), std::optional<uint64_t>(1));
  EXPECT_EQ(*index->locate_key(b("d")), std::optional<uint64_t>(1));
  EXPECT_EQ(*index->locate_key(b("g")), std::nullopt);
  // The greatest first ordinal not above 6 is 5, block 1; 12 starts block 2.
  EXPECT_EQ(index->locate_ordinal(6), 1u);
  EXPECT_EQ(index->locate_ordinal(12), 2u);

  // A block with fewer values than keys does not decode.
  Bytes short_values = area;
  // Byte 5 is the payload's first byte, the value count; 2 leaves three keys with only two values.
  short_values[5] = 2;
  EXPECT_FALSE(SSTableIndex::open_v2(SharedBytes::copy_of(std::span<const uint8_t>(short_values))));
}

TEST(SSTableIndex, SingleBlockAnswersBlockZero) {
  // Key, ordinal and block id all answer with block 0, whose range is bytes 0..77.
  auto index = SSTableIndex::single_block(77);
  EXPECT_EQ(*index.locate_key(b("anything")), std::optional<uint64_t>(0));
  EXPECT_EQ(index.locate_ordinal(1000), 0u);
  EXPECT_EQ(index.block_address(5), (BlockAddress{{0, 77}, 0}));
}

}  // namespace
}  // namespace vantrel
