// commit_bench: what one indexing-run commit costs as never-merged segments pile up.
//
// BM_Commit/N/fs: an index of N committed segments of 16 small files each (the application's
// commit cadence under NoMergePolicy), then, per iteration, 16 files re-indexed the way an indexing
// run does it (a delete by `file_path`, then the file's document) and the commit. The time is the
// commit alone, after one untimed commit that opens the segments; "us_per_segment" divides it by
// the segments the index held. fs 0 is a folder on the
// disk (the temporary directory), fs 1 a folder on /dev/shm, which leaves out the syncs' wait.
// "cpu_us" and "cpu_us_per_segment" are the CPU time of the whole process (all its threads) during
// the commit: on a busy machine the wall time mostly measures waiting for a core.
//
// Profiling the timed commits alone: COMMIT_BENCH_PERF_FIFO names the control fifo of
// `perf record -D -1 --control=fifo:FIFO`; the benchmark enables the events around its loop.
//
// Each index is built once per size on the memory file system (one writer whose small budget cuts
// a segment every 16 documents, one commit) and copied into a fresh folder for each run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/schema/test_schemas.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr size_t kFilesPerCommit = 16;

std::string word(std::mt19937& rng) {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  return "w" + std::to_string(static_cast<uint32_t>(u * u * u * 20000) * 2654435761u % 999983);
}

std::string small_text(std::mt19937& rng) {
  std::string text;
  while (text.size() < 300) text += word(rng) + ' ';
  return text;
}

std::string path_of(size_t file) { return "/home/user/cases/f" + std::to_string(file) + ".txt"; }

VantrelDocument file_document(size_t file, std::string text) {
  const std::string path = path_of(file);
  VantrelDocument doc;
  doc.add_text(0, "f" + std::to_string(file) + ".txt");
  doc.add_text(1, path);
  doc.add_text(2, "/home/user/cases");
  doc.add_text(4, path + std::string(1, '\0') + "1700000000 0 " + std::to_string(text.size()) +
                      " /home/user/cases");
  doc.add_text(5, std::move(text));
  return doc;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Writes `command` to the perf control fifo, when one is named.
void perf_control(const char* command) {
  const char* fifo = std::getenv("COMMIT_BENCH_PERF_FIFO");
  if (fifo == nullptr) return;
  std::ofstream out(fifo);
  out << command << '\n';
}

IndexWriter app_writer(const Index& index, size_t budget = kIndexWriterMemoryBudget) {
  auto writer = create_index_writer(index, kIndexWriterThreads, budget);
  if (!writer) std::abort();
  set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
  return std::move(*writer);
}

// The index of `segments` segments, built once per size for the whole program.
const fs::path& built_index(size_t segments) {
  static std::map<size_t, std::unique_ptr<testing::ScratchDir>> built;
  auto& slot = built[segments];
  if (slot) return slot->path();
  slot = std::make_unique<testing::ScratchDir>();
  const SchemaPtr schema = testing::app_schema();
  auto index = create_index_in_dir(slot->path(), schema);
  if (!index) std::abort();
  std::mt19937 rng(7);
  const size_t budget = testing::budget_for_small_segments(
      schema, [&](int i) { return file_document(static_cast<size_t>(i), small_text(rng)); },
      static_cast<int>(kFilesPerCommit));
  if (budget == 0) std::abort();
  // The budget cuts segments only about every 16 documents: top up until there are enough.
  size_t next_file = 0;
  for (size_t have = 0; have < segments;) {
    IndexWriter builder = app_writer(*index, budget);
    for (size_t f = 0; f < (segments - have) * kFilesPerCommit; ++f, ++next_file) {
      if (!add_document_to_writer(builder, file_document(next_file, small_text(rng)))) {
        std::abort();
      }
    }
    if (!wait_merging_threads(std::move(builder))) std::abort();
    auto metas = load_index_meta(*index);
    if (!metas) std::abort();
    have = metas->size();
  }
  return slot->path();
}

void BM_Commit(benchmark::State& state) {
  const size_t wanted = static_cast<size_t>(state.range(0));
  const bool on_shm = state.range(1) != 0;
  const fs::path& source = built_index(wanted);

  std::unique_ptr<testing::ScratchDir> shm;
  std::unique_ptr<testing::TempDir> disk;
  fs::path folder;
  if (on_shm) {
    shm = std::make_unique<testing::ScratchDir>();
    folder = shm->path();
  } else {
    disk = std::make_unique<testing::TempDir>();
    folder = disk->path();
  }
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.path().filename().string().ends_with(".lock")) continue;
    fs::copy_file(entry.path(), folder / entry.path().filename());
  }
  auto index = open_index_in_dir(folder);
  if (!index) std::abort();
  auto metas = load_index_meta(*index);
  if (!metas) std::abort();
  const size_t segments = metas->size();
  size_t files = 0;
  for (const SegmentMeta& meta : *metas) files += meta.max_doc();
  metas->clear();

  IndexWriter writer = app_writer(*index);
  std::mt19937 rng(11);
  size_t next = 0;
  // A new writer's first commit with deletes opens every segment once; an indexing run makes
  // hundreds of commits with one writer, so the figures are the commits after it.
  auto reindex_16_files = [&] {
    for (size_t i = 0; i < kFilesPerCommit; ++i, ++next) {
      const size_t file = next * 7919 % files;
      delete_documents_by_term(writer, Term::from_field_text(1, path_of(file)));
      if (!add_document_to_writer(writer, file_document(file, small_text(rng)))) std::abort();
    }
  };
  reindex_16_files();
  if (!commit_index_writer(writer)) std::abort();
  double seconds = 0;
  double cpu_seconds = 0;
  perf_control("enable");
  for (auto _ : state) {
    reindex_16_files();
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!commit_index_writer(writer)) std::abort();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += process_cpu_seconds() - cpu_start;
    state.SetIterationTime(took);
    seconds += took;
  }
  perf_control("disable");
  // Each commit adds one segment: count the ones the average commit found.
  const double average_segments =
      static_cast<double>(segments) + 1.0 + static_cast<double>(state.iterations() - 1) / 2.0;
  state.counters["segments"] = static_cast<double>(segments);
  const double commits = static_cast<double>(state.iterations());
  state.counters["us_per_segment"] = seconds * 1e6 / commits / average_segments;
  state.counters["cpu_us"] = cpu_seconds * 1e6 / commits;
  state.counters["cpu_us_per_segment"] = cpu_seconds * 1e6 / commits / average_segments;
  if (!wait_merging_threads(std::move(writer))) std::abort();
}
BENCHMARK(BM_Commit)
    ->ArgNames({"segments", "shm"})
    ->ArgsProduct({{10, 100, 600, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
