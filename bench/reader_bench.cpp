// Opening a searcher over many small segments: the application builds a fresh index reader for
// every search, over every segment of the index (about 625 segments at 10,000 files, one segment
// per commit of 16 files), so `create_searcher` must cost little per segment.
//
// BM_CreateSearcher/N runs `create_searcher` on an index of N segments of 16 small documents in
// the application's schema; BM_BuildIndexReader/N builds and drops a whole `IndexReader`, as a
// search does. Both report the time per segment.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/index/index.h"
#include "engine/indexer/segment_writer.h"
#include "engine/reader/index_reader.h"
#include "engine/schema/test_schemas.h"

namespace {

using namespace vantrel;

struct BenchIndex {
  testing::TempDir dir;
  std::optional<Index> index;
};

// One index per segment count, built on first use and kept for the program's run.
BenchIndex& bench_index(size_t num_segments) {
  static std::map<size_t, std::unique_ptr<BenchIndex>> built;
  auto& slot = built[num_segments];
  if (slot) return *slot;
  slot = std::make_unique<BenchIndex>();
  auto index = create_index_in_dir(slot->dir.path(), testing::app_schema());
  if (!index) std::abort();
  slot->index.emplace(std::move(*index));
  auto meta = load_full_index_meta(*slot->index);
  if (!meta) std::abort();
  Opstamp opstamp = 0;
  for (size_t s = 0; s < num_segments; ++s) {
    Segment segment = new_segment(*slot->index);
    auto writer = new_segment_writer(33554432, segment);
    if (!writer) std::abort();
    for (int d = 0; d < 16; ++d) {
      VantrelDocument doc;
      const std::string name = "file" + std::to_string(s) + "_" + std::to_string(d) + ".txt";
      doc.add_text(0, name);
      doc.add_text(1, "/home/user/cases/" + name);
      doc.add_text(2, "/home/user/cases");
      doc.add_text(4, "/home/user/cases/" + name + std::string(1, '\0') + "1700000000 0 42");
      doc.add_text(5, "the quick brown fox jumps over the lazy dog in case " + std::to_string(s));
      if (!writer->add_document({++opstamp, doc})) std::abort();
    }
    const uint32_t max_doc = writer->max_doc();
    if (!finalize_segment(std::move(*writer))) std::abort();
    meta->segments.push_back(segment.meta.with_max_doc(max_doc));
  }
  meta->opstamp = opstamp;
  if (!write_meta_file(*meta, slot->index->directory())) std::abort();
  return *slot;
}

void BM_CreateSearcher(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Index& index = *bench_index(n).index;
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  GenerationInventory inventory;
  WarmerRegistry warming(1, {}, inventory);
  for (auto _ : state) {
    auto searcher = create_searcher(index, kDocStoreCacheNumBlocks, counter, warming, inventory);
    if (!searcher || (*searcher)->segment_readers().size() != n) std::abort();
    benchmark::DoNotOptimize(searcher);
  }
  state.counters["per_segment"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_CreateSearcher)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_BuildIndexReader(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Index& index = *bench_index(n).index;
  for (auto _ : state) {
    auto reader = build_index_reader(index);
    if (!reader || reader->searcher()->segment_readers().size() != n) std::abort();
    benchmark::DoNotOptimize(reader);
  }
  state.counters["per_segment"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildIndexReader)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
