// Reading column values: random `value_at` through each codec and through optional and
// multivalued column indexes, and the value-range filter over whole columns, on 1 M rows.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/columnar/column_index/column_index.h"
#include "engine/columnar/column_values/compact_space.h"
#include "engine/columnar/column_values/u64_serializer.h"

namespace {

using namespace vantrel;

// 2^20 rows, or 1,048,576.
constexpr uint32_t kNumRows = 1 << 20;

// Serialises through the callback into a byte vector. It aborts when the write fails, so no
// benchmark runs on a broken column.
std::vector<uint8_t> to_bytes(const auto& write) {
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  if (!write(writer)) std::abort();
  return bytes;
}

// Offering the serializer only the one codec forces that codec; the bytes are then opened as a
// shared column.
SharedColumnValues<uint64_t> column_of(const std::vector<uint64_t>& values, CodecType codec) {
  const CodecType only[] = {codec};
  auto bytes = to_bytes(
      [&](Write& w) { return serialize_u64_values(std::span<const uint64_t>(values), only, w); });
  return *open_u64_values<uint64_t>(SharedBytes::from_vector(std::move(bytes)));
}

// 20-bit random values for Bitpacked; a noisy rising line for BlockwiseLinear.
std::vector<uint64_t> values_for(CodecType codec, uint32_t n) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> values(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Bitpacked values stay below 2^20. Otherwise the value is 1000 + 37·i plus noise below 4096:
    // row 10, for example, gets a value from 1370 to 5465.
    values[i] = codec == CodecType::Bitpacked ? rng() % (1 << 20) : 1000 + 37 * i + rng() % 4096;
  }
  return values;
}

// 65,536 positions from a fixed seed, identical for every run. The index benchmark reuses them as
// row numbers.
std::vector<uint32_t> random_positions(uint32_t n) {
  std::mt19937 rng(2);
  std::vector<uint32_t> positions(1 << 16);
  for (auto& p : positions) p = rng() % n;
  return positions;
}

void BM_ValueAtRandom(benchmark::State& state) {
  // The benchmark argument is cast straight to a CodecType; the registrations pass 0 and 2.
  const auto codec = static_cast<CodecType>(state.range(0));
  const auto column = column_of(values_for(codec, kNumRows), codec);
  const auto positions = random_positions(kNumRows);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t p : positions) sum += column->value_at(p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * positions.size());
}

// Half of the rows hold one value (Optional), or 0 to 3 values (Multivalued); a row's value is
// read through the index.
void BM_ValueAtThroughIndex(benchmark::State& state) {
  const bool multivalued = state.range(0) == 1;
  std::mt19937 rng(3);
  std::vector<uint8_t> index_bytes;
  uint32_t num_values = 0;
  if (multivalued) {
    std::vector<uint64_t> offsets{0};
    // Offsets are cumulative, each row adding 0 to 3 values. Counts 2, 0, 3 give offsets 0, 2, 2,
    // 5, and the last offset is the number of values.
    for (uint32_t r = 0; r < kNumRows; ++r) offsets.push_back(offsets.back() + rng() % 4);
    num_values = static_cast<uint32_t>(offsets.back());
    index_bytes = to_bytes([&](Write& w) {
      return serialize_column_index(
          {ColumnIndexSource::Multivalued{replay_span<uint64_t>(offsets)}}, w);
    });
  } else {
    std::vector<RowId> rows;
    for (uint32_t r = 0; r < kNumRows; ++r) {
      // Each row is kept with a chance of one half, and rows are pushed in ascending order.
      if (rng() % 2) rows.push_back(r);
    }
    num_values = static_cast<uint32_t>(rows.size());
    index_bytes = to_bytes([&](Write& w) {
      return serialize_column_index(
          {ColumnIndexSource::Optional{kNumRows, replay_span<RowId>(rows)}}, w);
    });
  }
  const ColumnIndex index = *open_column_index(SharedBytes::from_vector(std::move(index_bytes)));
  // The values column is sized to `num_values`, so every position the index returns lies inside
  // it.
  const auto values = column_of(values_for(CodecType::Bitpacked, num_values), CodecType::Bitpacked);
  const auto rows = random_positions(kNumRows);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t row : rows) {
      PositionRange range = index.value_range(row);
      // An empty range means the row holds no value. For a multivalued row, only its first value
      // is read.
      if (!range.empty()) sum += values->value_at(range.start);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows.size());
}

void BM_RangeFilter(benchmark::State& state) {
  const auto codec = static_cast<CodecType>(state.range(0));
  const auto values = values_for(codec, kNumRows);
  const auto column = column_of(values, codec);
  // About a third of the rows match.
  const uint64_t low = column->min_value() + (column->max_value() - column->min_value()) / 3;
  const uint64_t high = column->min_value() + 2 * (column->max_value() - column->min_value()) / 3;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    out.clear();
    column->row_ids_in_value_range(low, high, 0, kNumRows, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNumRows);
}

// IPv4-mapped addresses in a few subnets: codes well under 32 bits.
void BM_RangeFilterIpAddr(benchmark::State& state) {
  std::mt19937_64 rng(4);
  std::vector<u128> values(kNumRows);
  for (auto& v : values) {
    const u128 subnet = (u128{0xFFFF} << 32) | (u128{10 + rng() % 4} << 24);
    v = subnet | (rng() % (1 << 16));
  }
  auto bytes =
      to_bytes([&](Write& w) { return serialize_u128_values(replay_span<u128>(values), w); });
  const auto reader = *open_u128_values(SharedBytes::from_vector(std::move(bytes)));
  // The range covers all of subnet 11 and the lower half of subnet 12, about three eighths of the
  // rows.
  const u128 low = (u128{0xFFFF} << 32) | (u128{11} << 24);
  const u128 high = (u128{0xFFFF} << 32) | (u128{12} << 24) | 0x8000;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    out.clear();
    reader->row_ids_in_value_range(low, high, 0, kNumRows, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Reports how many bits the compact space's codes take.
  state.counters["num_bits"] = reader->space().num_bits();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNumRows);
}

}  // namespace

BENCHMARK(BM_ValueAtRandom)->ArgName("codec")->Arg(0)->Arg(2);
BENCHMARK(BM_ValueAtThroughIndex)->ArgName("multivalued")->Arg(0)->Arg(1);
BENCHMARK(BM_RangeFilter)->ArgName("codec")->Arg(0)->Arg(2);
BENCHMARK(BM_RangeFilterIpAddr);
BENCHMARK_MAIN();
