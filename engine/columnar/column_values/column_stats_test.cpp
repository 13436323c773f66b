/*
 * Checks `StatsCollector` against hand-worked cases, `DividerU64` against `%` and `/`, a header
 * serialize and deserialize round trip, and refusal by `serialize_u64_values` when no offered
 * codec applies.
 */
#include "engine/columnar/column_values/column_stats.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/columnar/column_values/u64_serializer.h"

namespace vantrel {
namespace {

TEST(ColumnStats, GcdOfDifferences) {
  const uint64_t kTop = ~uint64_t{0};
  struct Case {
    std::vector<uint64_t> values;
    ColumnStats stats;  // min, gcd, max, count
  };
  // Each expected entry is {min, gcd, max, count}. For {10, 4, 16, 7}, the differences from 10 are
  // 6, 6 and 3, giving gcd 3, min 4 and max 16.
  const Case cases[] = {
      {{}, {0, 1, 0, 0}},
      {{7, 7, 7}, {7, 1, 7, 3}},
      {{3, 9, 15}, {3, 6, 15, 3}},
      {{9, 0, 6}, {0, 3, 9, 3}},  // differences from the first value, either sign
      {{10, 4, 16, 7}, {4, 3, 16, 4}},
      {{0, kTop}, {0, kTop, kTop, 2}},
      {{kTop, kTop - 4, kTop - 10}, {kTop - 10, 2, kTop, 3}},
      {{1, 1ull << 40, 1}, {1, (1ull << 40) - 1, 1ull << 40, 3}},
  };
  // A fresh collector per case, so no state leaks between cases.
  for (const Case& c : cases) {
    StatsCollector collector;
    for (uint64_t v : c.values) collector.collect(v);
    EXPECT_EQ(collector.stats(), c.stats);
  }
}

TEST(ColumnStats, DividerMatchesRemainders) {
  std::mt19937_64 rng(11);
  for (uint64_t d : {1ull, 2ull, 3ull, 6ull, 7ull, 1024ull, 1000000007ull, ~0ull, 3ull << 62}) {
    const DividerU64 divider(d);
    for (int k = 0; k < 2000; ++k) {
      // Odd k draws a random n; even k draws a multiple of d. For the largest divisors that
      // product wraps, which the expectation still covers because it uses n % d.
      uint64_t n = k % 2 ? rng() : d * (rng() % 1000);
      EXPECT_EQ(divider.divides(n), n % d == 0) << d << " " << n;
      EXPECT_EQ(divider.divide(n), n / d);
    }
  }
}

TEST(ColumnStats, HeaderRoundTrip) {
  const ColumnStats stats{1000, 7, 1000 + 7 * 99, 100};
  std::vector<uint8_t> bytes;
  stats.serialize(bytes);
  // `num_bytes` must agree with what `serialize` actually emits.
  EXPECT_EQ(bytes.size(), stats.num_bytes());
  std::span<const uint8_t> cursor(bytes);
  EXPECT_EQ(*ColumnStats::deserialize(cursor), stats);
  // Deserialization must consume exactly the header bytes.
  EXPECT_TRUE(cursor.empty());
}

TEST(ColumnStats, NoApplicableCodec) {
  // Linear alone cannot store fewer than 512 values.
  std::vector<uint64_t> values(10, 1);
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  const CodecType only[] = {CodecType::Linear};
  auto r = serialize_u64_values(std::span<const uint64_t>(values), only, writer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "No available applicable codec.");
  // A refused codec choice must leave the writer untouched.
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace vantrel
