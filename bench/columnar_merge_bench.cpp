// Columnar merge speed: four segments of 250,000 rows (a u64 column, a text column of 1,000
// terms and an optional i64 column) merged stacked, and shuffled with a tenth of the rows
// deleted; and the application's case, empty files merged into an empty file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/columnar/merge/columnar_merge.h"
#include "engine/columnar/reader/columnar_reader.h"
#include "engine/columnar/writer/columnar_writer.h"
#include "engine/common/writer.h"

namespace vantrel {
namespace {

// Four segments of 250,000 rows make one million rows per merge.
constexpr uint32_t kSegments = 4;
constexpr uint32_t kRowsPerSegment = 250'000;

// `owned` keeps the readers alive; `readers` holds the raw pointers the merge takes; `rows` holds
// each segment's row count in the same order.
struct Inputs {
  std::vector<std::shared_ptr<const ColumnarReader>> owned;
  std::vector<const ColumnarReader*> readers;
  std::vector<uint32_t> rows;
};

// Built on the first call through a static local and shared by the merge benchmarks, so building
// the segments is never timed.
const Inputs& segments() {
  static const Inputs inputs = [] {
    Inputs in;
    std::mt19937_64 rng(7);
    for (uint32_t s = 0; s < kSegments; ++s) {
      ColumnarWriter writer;
      for (uint32_t r = 0; r < kRowsPerSegment; ++r) {
        (void)writer.record_numerical(r, "price", NumericalValue::u64(rng() % 1'000'000'000));
        writer.record_str(r, "tag", "term" + std::to_string(rng() % 1000));
        // About one row in three gets a `delta` value, from -100 to 99, so that column is
        // optional.
        if (rng() % 3 == 0) {
          (void)writer.record_numerical(
              r, "delta", NumericalValue::i64(static_cast<int64_t>(rng() % 200) - 100));
        }
      }
      std::vector<uint8_t> bytes;
      VecWriter sink(bytes);
      (void)writer.serialize_columnar(kRowsPerSegment, std::nullopt, sink);
      auto reader =
          ColumnarReader::open(FileSlice(SharedBytes::copy_of(std::span<const uint8_t>(bytes))));
      // Dereferencing assumes the open succeeded; `owned` holds the reader for the program's life.
      in.owned.push_back(*reader);
      in.readers.push_back(reader->get());
      in.rows.push_back(kRowsPerSegment);
    }
    return in;
  }();
  return inputs;
}

void BM_MergeStacked(benchmark::State& state) {
  const Inputs& in = segments();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    VecWriter sink(out);
    auto r = merge_columnar(in.readers, {}, MergedRowOrder::stack(in.rows), sink);
    // A failed merge marks the run with its error instead of aborting.
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSegments * kRowsPerSegment);
}
BENCHMARK(BM_MergeStacked)->Unit(benchmark::kMillisecond);

void BM_MergeShuffledWithDeletes(benchmark::State& state) {
  const Inputs& in = segments();
  std::mt19937 rng(11);
  std::vector<RowAddress> rows;
  std::vector<std::optional<ReadOnlyBitSet>> alive;
  for (uint32_t s = 0; s < kSegments; ++s) {
    // Each segment gets a bit set of its alive rows. About one row in ten is skipped, and a
    // skipped row is absent from both the set and `rows`.
    BitSet set = BitSet::with_max_value(kRowsPerSegment);
    for (uint32_t r = 0; r < kRowsPerSegment; ++r) {
      if (rng() % 10 == 0) continue;
      set.insert(r);
      rows.push_back({s, r});
    }
    alive.push_back(ReadOnlyBitSet::from_bitset(set));
  }
  // The shuffle uses the same seeded generator, so the order is random but identical on every run.
  std::shuffle(rows.begin(), rows.end(), rng);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    VecWriter sink(out);
    auto r = merge_columnar(in.readers, {}, MergedRowOrder::shuffled(rows, alive), sink);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // Items are the surviving rows, about 900,000.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_MergeShuffledWithDeletes)->Unit(benchmark::kMillisecond);

void BM_MergeEmptyFiles(benchmark::State& state) {
  // One empty columnar body, serialised for 1,000 rows and no columns, is opened ten times below.
  std::vector<uint8_t> empty;
  {
    ColumnarWriter none;
    VecWriter sink(empty);
    (void)none.serialize_columnar(1000, std::nullopt, sink);
  }
  std::vector<std::shared_ptr<const ColumnarReader>> owned;
  std::vector<const ColumnarReader*> readers;
  std::vector<uint32_t> rows;
  for (int i = 0; i < 10; ++i) {
    owned.push_back(
        *ColumnarReader::open(FileSlice(SharedBytes::copy_of(std::span<const uint8_t>(empty)))));
    readers.push_back(owned.back().get());
    // Each input claims 1,000 rows, so the stacked merge covers 10,000 rows with no columns.
    rows.push_back(1000);
  }
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    VecWriter sink(out);
    (void)merge_columnar(readers, {}, MergedRowOrder::stack(rows), sink);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MergeEmptyFiles);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
