// Unpack throughput of fixed-width bit packing, by width: random access `get` over a whole
// column, and the value-range lookup that decodes blocks of 32 and filters them.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/bitpacker/bitpacker.h"

namespace {

// 2^20, so each column holds 1,048,576 values.
constexpr uint32_t kNumValues = 1 << 20;

// Packs kNumValues random values of `num_bits` each. Seeding by the width gives every width the
// same column on every run; `flush` writes the bits the packer still holds.
std::vector<uint8_t> packed_column(uint32_t num_bits) {
  std::mt19937_64 rng(num_bits);
  std::vector<uint8_t> data;
  vantrel::BitPacker packer;
  for (uint32_t i = 0; i < kNumValues; ++i) {
    // The mask keeps each value within the width. Width 64 is handled apart because shifting 1 by
    // 64 bits is undefined.
    uint64_t v = num_bits == 64 ? rng() : rng() & ((uint64_t{1} << num_bits) - 1);
    packer.write(v, static_cast<uint8_t>(num_bits), data);
  }
  packer.flush(data);
  return data;
}

void BM_Get(benchmark::State& state) {
  const auto num_bits = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> data = packed_column(num_bits);
  const vantrel::BitUnpacker unpacker(num_bits);
  for (auto _ : state) {
    uint64_t sum = 0;
    // The sum is passed to DoNotOptimize so the reads cannot be dropped.
    for (uint32_t i = 0; i < kNumValues; ++i) sum += unpacker.get(i, data);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNumValues);
}

void BM_RangeLookup(benchmark::State& state) {
  const auto num_bits = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> data = packed_column(num_bits);
  const vantrel::BitUnpacker unpacker(num_bits);
  // This is the largest value of the width, with the same special case for 64 bits.
  const uint64_t max = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    // About half of the rows match.
    unpacker.unpack_u32_batch(0, max / 2, 0, kNumValues, data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNumValues);
}

void Widths(benchmark::internal::Benchmark* b) {
  // The widths mix byte-aligned sizes with odd ones such as 3, 7, 13 and 20.
  for (int w : {1, 3, 7, 8, 13, 16, 20, 24, 32, 40, 48, 56, 64}) b->Arg(w);
}

}  // namespace

BENCHMARK(BM_Get)->Apply(Widths);
BENCHMARK(BM_RangeLookup)->Apply(Widths);
BENCHMARK_MAIN();
