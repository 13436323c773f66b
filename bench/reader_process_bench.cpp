// Reading files through the reading program against reading them in this process, on real files:
// FOLIOSCAN_BENCH_FILES names a folder, and every file of the nine kinds below it (in name order)
// is read. Before any timing, every file is read both ways and the outcomes compared: the counter
// "differing" counts the files whose kind, reason or text differ (each is named on standard
// error), and must be 0. Also the cost of starting a reading process (once per indexing run).
//
//   FOLIOSCAN_BENCH_FILES=~/folioscan-html-pages build-bench/bench/reader_process_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "src/extract/extract.h"
#include "src/extract/extract_limits.h"
#include "src/extract/reader_process.h"

namespace {

using namespace folioscan;
namespace fs = std::filesystem;

const fs::path kProgram = FOLIOSCAN_READER_PROGRAM;

const std::vector<fs::path>& bench_files() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> found;
    const char* root = std::getenv("FOLIOSCAN_BENCH_FILES");
    if (!root || !fs::is_directory(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && is_supported_extension(entry.path())) {
        found.push_back(entry.path());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }();
  return files;
}

void BM_SameOutcomes(benchmark::State& state) {
  const auto& files = bench_files();
  if (files.empty()) return state.SkipWithError("set FOLIOSCAN_BENCH_FILES to a folder of files");
  std::size_t differing = 0, texts = 0, text_bytes = 0;
  for (auto _ : state) {
    ReaderProcess reader(kProgram);
    differing = texts = text_bytes = 0;
    for (const auto& file : files) {
      const ExtractionOutcome inside = extract_text(file);
      auto through = reader.read(file, {}, kExtractTimeBudget);
      if (!through || !(*through == inside)) {
        ++differing;
        std::fprintf(stderr, "differs: %s\n", file.c_str());
      }
      if (inside.is_text()) {
        ++texts;
        text_bytes += inside.text.size();
      }
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["with_text"] = static_cast<double>(texts);
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
  state.counters["differing"] = static_cast<double>(differing);
}

void BM_InProcess(benchmark::State& state) {
  const auto& files = bench_files();
  if (files.empty()) return state.SkipWithError("set FOLIOSCAN_BENCH_FILES to a folder of files");
  for (auto _ : state) {
    for (const auto& file : files) benchmark::DoNotOptimize(extract_text(file));
  }
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(files.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One process for every file, as one indexing run uses it.
void BM_ThroughReader(benchmark::State& state) {
  const auto& files = bench_files();
  if (files.empty()) return state.SkipWithError("set FOLIOSCAN_BENCH_FILES to a folder of files");
  ReaderProcess reader(kProgram);
  for (auto _ : state) {
    for (const auto& file : files)
      benchmark::DoNotOptimize(reader.read(file, {}, kExtractTimeBudget));
  }
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(files.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Starting a process and reading one small file with it, then ending it: what a run pays once.
void BM_StartReader(benchmark::State& state) {
  const fs::path file = fs::temp_directory_path() / "folioscan-reader-bench.txt";
  std::FILE* out = std::fopen(file.c_str(), "w");
  std::fputs("a small file", out);
  std::fclose(out);
  for (auto _ : state) {
    ReaderProcess reader(kProgram);
    benchmark::DoNotOptimize(reader.read(file, {}, kExtractTimeBudget));
  }
  fs::remove(file);
}

BENCHMARK(BM_SameOutcomes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughReader)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartReader)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
