// Segment merge speed: the application's schema and settings, source segments cut at the
// writer's 32 MiB budget, all merged into one segment in a real folder.
//
// Corpus: the passages of "passages.tsv" (id TAB text), one document per passage; its path comes
// from FOLIOSCAN_BENCH_PASSAGES, else $HOME/folioscan-bench/passages.tsv; without it a generated
// text of 40 MB stands in.
//
// BM_MergeStackedStores merges segments without deletes: their stores are stacked.
// BM_MergeCopiedStores deletes one document per segment: every store is copied document by
// document and recompressed, and the postings walk the live documents.
// Counters: documents and text MB per second, postings (term-document pairs) per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/index/index.h"
#include "engine/index/segment_reader.h"
#include "engine/indexer/segment_merger.h"
#include "engine/indexer/segment_writer.h"
#include "engine/schema/test_schemas.h"
#include "bench/bench_passages.h"

namespace {

using namespace vantrel;
using bench::load_passages;
using bench::passage_document;

constexpr size_t kBudget = 33554432;
constexpr size_t kCut = kBudget - 1000000;
constexpr Field kBody = 5;

// The source index, built once per process.
struct Sources {
  testing::TempDir dir;
  std::optional<Index> index;
  std::vector<Segment> segments;
  uint64_t docs = 0;
  uint64_t text_bytes = 0;
  uint64_t postings = 0;  // term-document pairs over every field
};

const Sources& sources() {
  static const std::unique_ptr<Sources> built = [] {
    auto s = std::make_unique<Sources>();
    auto index = create_index_in_dir(s->dir.path(), testing::app_schema());
    if (!index) std::abort();
    s->index.emplace(std::move(*index));
    const std::vector<std::string> passages = load_passages();
    std::optional<SegmentWriter> writer;
    Segment current = new_segment(*s->index);
    Opstamp opstamp = 0;
    auto finish = [&] {
      if (!writer) return;
      const uint32_t max_doc = writer->max_doc();
      if (!finalize_segment(std::move(*writer))) std::abort();
      writer.reset();
      s->segments.push_back(segment_of(*s->index, current.meta.with_max_doc(max_doc)));
    };
    for (size_t i = 0; i < passages.size(); ++i) {
      if (!writer) {
        current = new_segment(*s->index);
        auto created = new_segment_writer(kBudget, current);
        if (!created) std::abort();
        writer.emplace(std::move(*created));
      }
      if (!writer->add_document({++opstamp, passage_document(i + 1, passages[i])})) std::abort();
      s->text_bytes += passages[i].size();
      ++s->docs;
      if (writer->mem_usage() >= kCut) finish();
    }
    finish();
    for (const Segment& segment : s->segments) {
      auto reader = open_segment_reader(segment);
      if (!reader) std::abort();
      for (Field field = 0; field <= kBody; ++field) {
        auto inverted = (*reader)->inverted_index(field);
        if (!inverted) std::abort();
        TermStreamer terms = (*inverted)->terms().stream();
        while (terms.advance()) s->postings += terms.value().doc_freq;
      }
    }
    return s;
  }();
  return *built;
}

void run_merge(benchmark::State& state, bool with_deletes) {
  const Sources& s = sources();
  for (auto _ : state) {
    std::vector<std::optional<AliveBitSet>> alive;
    if (with_deletes) {
      for (const Segment& segment : s.segments) {
        BitSet set = BitSet::full(segment.meta.max_doc());
        set.remove(0);
        alive.push_back(AliveBitSet::from_bitset(set));
      }
    }
    Segment target = new_segment(*s.index);
    auto merger =
        open_segment_merger(s.index->schema(), s.index->settings(), s.segments, std::move(alive));
    if (!merger) std::abort();
    auto serializer = open_segment_serializer(target, true);
    if (!serializer) std::abort();
    auto merged = merge_segments(*merger, std::move(*serializer));
    if (!merged) std::abort();
    state.PauseTiming();
    for (SegmentComponent c : kAllSegmentComponents) {
      std::error_code ec;
      std::filesystem::remove(s.dir.path() / target.relative_path(c), ec);
    }
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["segments"] = static_cast<double>(s.segments.size());
  state.counters["docs_per_s"] =
      benchmark::Counter(n * static_cast<double>(s.docs), benchmark::Counter::kIsRate);
  state.counters["text_MB_per_s"] =
      benchmark::Counter(n * static_cast<double>(s.text_bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["postings_per_s"] =
      benchmark::Counter(n * static_cast<double>(s.postings), benchmark::Counter::kIsRate);
  state.counters["text_MB"] = static_cast<double>(s.text_bytes) / 1e6;
}

void BM_MergeStackedStores(benchmark::State& state) { run_merge(state, false); }
BENCHMARK(BM_MergeStackedStores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MergeCopiedStores(benchmark::State& state) { run_merge(state, true); }
BENCHMARK(BM_MergeCopiedStores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
