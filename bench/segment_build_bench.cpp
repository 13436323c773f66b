// Segment build speed, size and memory: the application's schema and settings, one indexing
// thread, segments cut when the writer's memory reaches 32 MiB minus 1,000,000 bytes, and every
// segment finalized into a real folder.
//
// Corpus: the passages of "passages.tsv" (id TAB text), one document per passage, the passage as
// the body. Its path comes from FOLIOSCAN_BENCH_PASSAGES, else $HOME/folioscan-bench/passages.tsv;
// without it a generated text of the same size stands in.
//
// BM_SegmentBuild reports body MB/s, the segment files against the text (all files, and ".idx" +
// ".pos" + ".term"), the peak `mem_usage`, the largest overshoot past the cut and the peak RSS.
// BM_DistinctTokensWorstCase fills segments with 1 MiB pieces of distinct tokens, the case that
// grows the term table fastest.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/index/index.h"
#include "engine/indexer/segment_writer.h"
#include "engine/schema/test_schemas.h"
#include "bench/bench_passages.h"

namespace {

using namespace vantrel;
using bench::load_passages;
using bench::passage_document;

constexpr size_t kBudget = 33554432;
constexpr size_t kCut = kBudget - 1000000;

struct BuildFigures {
  double finalize_seconds = 0;
  size_t segments = 0;
  size_t peak_mem_usage = 0;
  size_t max_overshoot = 0;
};

// Adds the documents as the indexing worker does: one document per batch, cut after the document
// that reaches the threshold.
BuildFigures build(const Index& index, std::vector<VantrelDocument> docs) {
  BuildFigures figures;
  std::optional<SegmentWriter> writer;
  Opstamp opstamp = 0;
  auto finish = [&] {
    if (!writer) return;
    const auto start = std::chrono::steady_clock::now();
    if (!finalize_segment(std::move(*writer))) std::abort();
    figures.finalize_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.reset();
    ++figures.segments;
  };
  for (VantrelDocument& doc : docs) {
    if (!writer) {
      auto created = new_segment_writer(kBudget, new_segment(index));
      if (!created) std::abort();
      writer.emplace(std::move(*created));
    }
    if (!writer->add_document({++opstamp, std::move(doc)})) std::abort();
    const size_t used = writer->mem_usage();
    figures.peak_mem_usage = std::max(figures.peak_mem_usage, used);
    if (used >= kCut) {
      figures.max_overshoot = std::max(figures.max_overshoot, used - kCut);
      finish();
    }
  }
  finish();
  return figures;
}

uint64_t files_size(const std::filesystem::path& dir, const std::vector<std::string>& suffixes) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (const auto& s : suffixes) {
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        total += entry.file_size();
      }
    }
  }
  return total;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, const BuildFigures& f, uint64_t text_bytes,
            const std::filesystem::path& dir) {
  const uint64_t all = files_size(dir, {".idx", ".pos", ".term", ".store", ".fast", ".fieldnorm"});
  const uint64_t inverted = files_size(dir, {".idx", ".pos", ".term"});
  state.counters["segments"] = static_cast<double>(f.segments);
  state.counters["finalize_s"] = f.finalize_seconds;
  state.counters["size_x_text"] = static_cast<double>(all) / static_cast<double>(text_bytes);
  state.counters["idx_pos_term_x_text"] =
      static_cast<double>(inverted) / static_cast<double>(text_bytes);
  state.counters["peak_mem_usage_MB"] = static_cast<double>(f.peak_mem_usage) / 1e6;
  state.counters["max_overshoot_MB"] = static_cast<double>(f.max_overshoot) / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_SegmentBuild(benchmark::State& state) {
  const std::vector<std::string> passages = load_passages();
  std::vector<VantrelDocument> docs;
  uint64_t text_bytes = 0;
  for (size_t i = 0; i < passages.size(); ++i) {
    docs.push_back(passage_document(i + 1, passages[i]));
    text_bytes += passages[i].size();
  }
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    auto index = create_index_in_dir(dir.path(), testing::app_schema());
    if (!index) std::abort();
    std::vector<VantrelDocument> copy = docs;  // the writer takes each document over
    state.ResumeTiming();
    const BuildFigures figures = build(*index, std::move(copy));
    state.PauseTiming();
    report(state, figures, text_bytes, dir.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
  state.counters["passages"] = static_cast<double>(passages.size());
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
}
BENCHMARK(BM_SegmentBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DistinctTokensWorstCase(benchmark::State& state) {
  // 1 MiB pieces of tokens never seen before.
  std::vector<VantrelDocument> docs;
  uint64_t text_bytes = 0;
  uint64_t next = 0;
  for (int d = 0; d < 96; ++d) {
    std::string text;
    while (text.size() < (1u << 20) - 16) {
      text += 't';
      text += std::to_string(next++);
      text += ' ';
    }
    text_bytes += text.size();
    docs.push_back(passage_document(static_cast<size_t>(d), text));
  }
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    auto index = create_index_in_dir(dir.path(), testing::app_schema());
    if (!index) std::abort();
    std::vector<VantrelDocument> copy = docs;  // the writer takes each document over
    state.ResumeTiming();
    const BuildFigures figures = build(*index, std::move(copy));
    state.PauseTiming();
    report(state, figures, text_bytes, dir.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
}
BENCHMARK(BM_DistinctTokensWorstCase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
