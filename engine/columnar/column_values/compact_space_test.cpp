/*
 * Tests the compact space codec of 128-bit values end to end: VInt128 bytes, the range list, a
 * golden values part, when blanks are cut, empty and rangeless spaces, range queries against a
 * brute-force model, the error kind and message of each refused input, and that damaged bytes
 * never crash a reader. Most tests serialize through serialize_u128_values, reopen the bytes
 * through open_u128_values and compare what the reader returns with the plain vector of values.
 * Small helpers wrap writing, opening and a reference search.
 */
#include "engine/columnar/column_values/compact_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Writes the whole values part of `values` into a byte vector; replay_span only borrows the
// vector, which lives for the whole call.
std::vector<uint8_t> serialize(const std::vector<u128>& values) {
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  EXPECT_TRUE(serialize_u128_values(replay_span<u128>(values), writer).has_value());
  return bytes;
}

// Opens a copy of the bytes, so the reader never depends on the caller's vector. A failed open is
// recorded as a test failure with its message and returns nullptr, which the callers then check
// with ASSERT_TRUE.
std::shared_ptr<const CompactSpaceReader> open(const std::vector<uint8_t>& bytes) {
  auto r = open_u128_values(SharedBytes::copy_of(bytes));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : nullptr;
}

// Reference model for range queries: positions in [start, min(end, size)) whose value lies in
// [low, high], so an `end` past the values is clamped the same way the reader's is.
std::vector<uint32_t> brute_force(const std::vector<u128>& values, u128 low, u128 high,
                                  uint32_t start, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t p = start; p < std::min<size_t>(end, values.size()); ++p) {
    if (low <= values[p] && values[p] <= high) out.push_back(p);
  }
  return out;
}

std::vector<uint8_t> vint128(u128 v) {
  std::vector<uint8_t> out;
  write_vint_u128(v, out);
  return out;
}

// The last byte of a VInt has its high bit set and the groups run from the low seven bits up. 0 is
// the single byte 0x80, and 300 = 2 * 128 + 44 gives 0x2C, then 0x80 | 2 = 0x82.
TEST(CompactSpace, VInt128) {
  EXPECT_EQ(vint128(0), (std::vector<uint8_t>{0x80}));
  EXPECT_EQ(vint128(300), (std::vector<uint8_t>{0x2C, 0x82}));
  // The round trip covers values at the 7-bit boundary, the top value and 2^100, and must consume
  // exactly the bytes written, within the 19-byte maximum.
  for (u128 v : {u128{0}, u128{127}, u128{128}, kU128Max, kU128Max >> 1, u128{1} << 100}) {
    auto bytes = vint128(v);
    EXPECT_LE(bytes.size(), 19u);
    std::span<const uint8_t> cursor(bytes);
    EXPECT_EQ(*read_vint_u128(cursor), v);
    EXPECT_TRUE(cursor.empty());
  }
  // Neither byte has the high bit set, so the reader runs off the end before finding a last byte.
  std::vector<uint8_t> unterminated{0x01, 0x02};
  std::span<const uint8_t> cursor(unterminated);
  EXPECT_EQ(read_vint_u128(cursor).error().message(), "Reach end of buffer while reading VInt");
}

// Traced: a count of 2, then 10 (distance from 0), 2 (12 - 10), 8 (20 - 12) and 0 (20 - 20), each
// small enough for a one-byte VInt.
TEST(CompactSpace, RangeListBytes) {
  std::vector<RangeMapping> ranges{{{10, 12}, 1}, {{20, 20}, 4}};
  std::vector<uint8_t> out;
  write_compact_space_ranges(ranges, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x82, 0x8A, 0x82, 0x88, 0x80}));
}

TEST(CompactSpace, GoldenValuesPart) {
  // 1 and 5: cutting [2, 4] saves 1 bit over 2 values, less than a cut blank costs.
  const std::vector<uint8_t> expected{0x82, 0x01, 0x29, 0,    0,    0,    0,    0,
                                      0,    0,    0,    0x81, 0x85, 0x82, 0x03, 0x81,
                                      0x81, 0x84, 0x0F, 0x00, 0x00, 0x00};
  auto bytes = serialize({1, 5});
  EXPECT_EQ(bytes, expected);
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  // Without a cut, the single range [1, 5] numbers its values 1 to 5, so value 5 gets code 5.
  EXPECT_EQ(reader->space().ranges(), (std::vector<RangeMapping>{{{1, 5}, 1}}));
  EXPECT_EQ(reader->value_at(0), 1u);
  EXPECT_EQ(reader->value_at(1), 5u);
}

// With max code 5 the codes need 3 bits; cutting [2, 4] leaves codes 1 and 2 in 2 bits, saving 1
// bit per value. Two values save 2 bits, well under the 36 a cut blank costs, while 37 values save
// 37 bits, which pays.
TEST(CompactSpace, BlankCutOnlyWhenItPays) {
  const std::vector<u128> distinct{1, 5};
  auto two = build_compact_space(distinct, 2);
  EXPECT_EQ(two.ranges().size(), 1u);
  EXPECT_EQ(two.max_code(), 5u);
  EXPECT_EQ(two.num_bits(), 3);
  auto many = build_compact_space(distinct, 37);
  EXPECT_EQ(many.ranges(), (std::vector<RangeMapping>{{{1, 1}, 1}, {{5, 5}, 2}}));
  EXPECT_EQ(many.num_bits(), 2);

  // A lone value gets code 1 however far up it lies, so one bit is enough.
  const std::vector<u128> single{u128{1} << 90};
  auto one = build_compact_space(single, 4);
  EXPECT_EQ(one.ranges(), (std::vector<RangeMapping>{{{u128{1} << 90, u128{1} << 90}, 1}}));
  EXPECT_EQ(one.num_bits(), 1);

  // The whole space: no outer blank; the one staged gap is cut anyway.
  const std::vector<u128> extremes{0, kU128Max};
  // The values touch both ends, so there is no outer blank; the gap between them is cut with only
  // two values because without it codes would need far more than 32 bits.
  auto whole = build_compact_space(extremes, 2);
  EXPECT_EQ(whole.ranges(), (std::vector<RangeMapping>{{{0, 0}, 1}, {{kU128Max, kU128Max}, 2}}));
}

// An empty column still gets one range [0, 0] with code 1, and min and max both read as 0.
TEST(CompactSpace, EmptyColumn) {
  auto bytes = serialize({});
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->num_values(), 0u);
  EXPECT_EQ(reader->space().ranges(), (std::vector<RangeMapping>{{{0, 0}, 1}}));
  EXPECT_EQ(reader->min_value(), 0u);
  EXPECT_EQ(reader->max_value(), 0u);
  // [80][01] no code bytes, 8 zeros, metadata 80 80 80 01 81 80 80, trailer 15.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0x01, 0,    0,    0,    0,    0,    0, 0, 0, 0x80,
                                         0x80, 0x80, 0x01, 0x81, 0x80, 0x80, 0x0F, 0, 0, 0}));
}

// Blanks sharing the value 5 overlap and blanks [0, 5] and [6, 9] touch; both are refused with a
// panic, not an error result.
TEST(CompactSpace, OverlappingBlanksPanic) {
  EXPECT_THROW(compact_space_from_ranges({{0, 5}, {5, 9}}), Panic);
  EXPECT_THROW(compact_space_from_ranges({{0, 5}, {6, 9}}), Panic);
  // A blank over the whole space still leaves the single range [0, 0] with code 1, as the empty
  // column has.
  EXPECT_EQ(compact_space_from_ranges({{0, kU128Max}}).ranges(),
            (std::vector<RangeMapping>{{{0, 0}, 1}}));
}

// Each value repeats 100 times, so the bits saved over 500 values pay for cutting both gaps,
// giving three ranges: [0, 3], [1000, 1003] and [5000, 5000].
TEST(CompactSpace, RangeSearchAroundBlanks) {
  // 0..3, 1000..1003 and 5000 with many repeats: both gaps are cut.
  std::vector<u128> values;
  for (int rep = 0; rep < 100; ++rep) {
    for (u128 v : {u128{0}, u128{3}, u128{1000}, u128{1003}, u128{5000}}) values.push_back(v);
  }
  auto reader = open(serialize(values));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->space().ranges().size(), 3u);
  const uint32_t n = reader->num_values();
  struct Query {
    u128 low, high;
  };
  const Query queries[] = {
      {10, 900},      // inside a blank: nothing
      {10, 1001},     // starts in a blank: from the next range
      {2, 4000},      // ends in a blank
      {5001, 9000},   // above the last range
      {6000, 5000},   // low above high
      {0, kU128Max},  // everything
      {5000, 5000},
  };
  // Each query gets a fresh vector, so the result is compared without depending on whether the
  // reader clears or appends.
  for (const Query& q : queries) {
    std::vector<uint32_t> got;
    reader->row_ids_in_value_range(q.low, q.high, 0, n, got);
    EXPECT_EQ(got, brute_force(values, q.low, q.high, 0, n));
  }
  // A range past the last one leaves the list as it was.
  std::vector<uint32_t> untouched{7};
  reader->row_ids_in_value_range(6000, 7000, 0, n, untouched);
  EXPECT_EQ(untouched, (std::vector<uint32_t>{7}));
}

// Forty rounds of 1 to 5 clusters of values within 50 of a base; every third round the base spans
// the full 128 bits, which forces cuts to keep codes within 32 bits. Some rounds add 0 or the top
// value to reach both ends of the space.
TEST(CompactSpace, ModelOfRandomSets) {
  std::mt19937_64 rng(0x128);
  auto random_u128 = [&] { return (static_cast<u128>(rng()) << 64) | rng(); };
  for (int round = 0; round < 40; ++round) {
    std::vector<u128> pool;
    const int clusters = 1 + round % 5;
    for (int c = 0; c < clusters; ++c) {
      const u128 base = round % 3 == 0 ? random_u128() : static_cast<u128>(rng() % 100000);
      for (int k = 0; k < 5; ++k) pool.push_back(base + rng() % 50);
    }
    if (round % 4 == 0) pool.push_back(0);
    if (round % 4 == 1) pool.push_back(kU128Max);
    // 513 and 5120 values both leave a partly filled last byte of codes and differ in how many
    // values share each distinct one.
    const size_t n = round % 2 ? 5120 : 513;
    std::vector<u128> values(n);
    for (auto& v : values) v = pool[rng() % pool.size()];
    auto reader = open(serialize(values));
    ASSERT_TRUE(reader);
    ASSERT_LE(reader->space().num_bits(), 32);
    EXPECT_EQ(collect_values(*reader), values);
    EXPECT_EQ(reader->min_value(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(reader->max_value(), *std::max_element(values.begin(), values.end()));

    // The code view must agree with the codes it unpacks, including its min and max.
    CompactCodeView codes(reader);
    std::vector<uint64_t> code_values = collect_values(codes);
    EXPECT_EQ(codes.min_value(), *std::min_element(code_values.begin(), code_values.end()));
    EXPECT_EQ(codes.max_value(), *std::max_element(code_values.begin(), code_values.end()));

    for (int q = 0; q < 20; ++q) {
      // Bounds are mostly stored values, nudged below or above them or replaced by a random value,
      // so queries start and end inside ranges, in blanks and beyond the space.
      u128 a = values[rng() % n];
      u128 b = values[rng() % n];
      if (q % 5 == 1) a -= 1;
      if (q % 5 == 2) b += 7;
      if (q % 5 == 3) a = random_u128();
      const u128 low = std::min(a, b), high = std::max(a, b);
      const uint32_t start = static_cast<uint32_t>(rng() % n);
      // `end` can run up to about n + 99 past `start`, exercising the clamp to num_values.
      const uint32_t end = static_cast<uint32_t>(start + rng() % (n + 100));
      std::vector<uint32_t> got;
      reader->row_ids_in_value_range(low, high, start, end, got);
      EXPECT_EQ(got, brute_force(values, low, high, start, end));

      const uint64_t code_low = code_values[rng() % n], code_high = code_values[rng() % n];
      std::vector<uint32_t> by_code;
      codes.row_ids_in_value_range(code_low, code_high, start, end, by_code);
      std::vector<uint32_t> expected;
      for (uint32_t p = start; p < std::min<size_t>(end, n); ++p) {
        if (code_low <= code_values[p] && code_values[p] <= code_high) expected.push_back(p);
      }
      EXPECT_EQ(by_code, expected);
    }
  }
}

// Each case fails at a different stage of open_u128_values, from no bytes at all, through a
// missing or unknown codec byte, to trailers that cannot hold; both the error kind and the exact
// message must match.
TEST(CompactSpace, OpenErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {{}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {{0x82}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{0x82, 0x02}, IoErrorKind::InvalidData, "Unknown code `2.`"},
      {{0x82, 0x01, 0x00, 0x00}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      // A trailer below 8 and one beyond the bytes.
      {{0x80, 0x01, 0x07, 0, 0, 0}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{0x80, 0x01, 0, 0, 0x09, 0, 0, 0},
       IoErrorKind::InvalidData,
       "Compact space metadata beyond its bytes"},
  };
  for (const Case& c : cases) {
    auto r = open_u128_values(SharedBytes::copy_of(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // num_bits above 32.
  auto bytes = serialize({1, 5});
  // 33 is one past the 32-bit limit on code width, so opening must fail on the width itself.
  bytes[14] = 33;
  EXPECT_EQ(open_u128_values(SharedBytes::copy_of(bytes)).error().message(),
            "Invalid bit width 33");
}

// Codes outside [1, max code] read as the ends of the space.
TEST(CompactSpace, StrayCodesReadAsTheEnds) {
  // Codes 1 to 3 map to 10 to 12 and code 4 to 20.
  CompactSpace space({{{10, 12}, 1}, {{20, 20}, 4}});
  // Code 0 lies below the first range's compact_start and reads as that range's start.
  EXPECT_EQ(space.value_of(0), 10u);
  EXPECT_EQ(space.value_of(3), 12u);
  EXPECT_EQ(space.value_of(4), 20u);
  // 99 lies past max code 4 and reads as the last range's end.
  EXPECT_EQ(space.value_of(99), 20u);
  EXPECT_EQ(CompactSpace().value_of(1), 0u);

  // A space without ranges (no writer makes one): its code view answers 0 and matches nothing.
  const std::vector<uint8_t> no_ranges{0x80, 0x01, 0,    0,    0,    0,    0, 0, 0, 0,
                                       0x80, 0x80, 0x80, 0x00, 0x80, 0x0D, 0, 0, 0};
  // Hand-made bytes whose range count is zero, opened through the normal path.
  auto reader = open(no_ranges);
  ASSERT_TRUE(reader);
  CompactCodeView codes(reader);
  EXPECT_EQ(codes.min_value(), 0u);
  EXPECT_EQ(codes.max_value(), 0u);
  std::vector<uint32_t> out{3};
  // With no ranges the code view matches nothing and leaves the output as it was; the value query
  // on the next check does the same.
  codes.row_ids_in_value_range(0, 10, 0, 1, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3}));
  reader->row_ids_in_value_range(0, kU128Max, 0, 1, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{3}));
}

// Values mixing near-top numbers with small multiples of 1000 give a space with several ranges.
// Every prefix of the bytes and every single-byte substitution is opened, and any reader that
// opens must answer every read and query without crashing; a refused open passes.
TEST(CompactSpace, DamagedBytesNeverCrash) {
  std::vector<u128> values;
  for (int i = 0; i < 40; ++i) values.push_back(i % 3 == 0 ? kU128Max - i : u128{1000} * (i % 7));
  const auto original = serialize(values);
  auto exercise = [](const std::vector<uint8_t>& bytes) {
    auto r = open_u128_values(SharedBytes::copy_of(bytes));
    if (!r) return;
    const auto& reader = **r;
    for (uint32_t p = 0; p < reader.num_values(); ++p) (void)reader.value_at(p);
    std::vector<uint32_t> out;
    // The query runs three positions past num_values to reach the clamp on damaged lengths.
    reader.row_ids_in_value_range(0, kU128Max, 0, reader.num_values() + 3, out);
    CompactCodeView codes(*r);
    (void)codes.min_value();
    (void)codes.max_value();
    codes.row_ids_in_value_range(0, ~uint64_t{0}, 0, reader.num_values(), out);
  };
  for (size_t len = 0; len < original.size(); ++len) {
    exercise(std::vector<uint8_t>(original.begin(), original.begin() + len));
  }
  // 256 variants per byte position, covering every value each byte can take.
  for (size_t i = 0; i < original.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      auto bytes = original;
      bytes[i] = static_cast<uint8_t>(b);
      exercise(bytes);
    }
  }
}

}  // namespace
}  // namespace vantrel
