// Index writer speed with the application's schema and settings (one worker, 32 MiB, no merges):
//
// BM_IndexingRate: documents of about 2 KB sent through the writer and committed into a real
//   folder; reports MB/s of body text (aim: at least 10 MB/s per core).
// BM_Commit16Files: one indexing-run commit: 16 files, each deleted by its path and added again as
//   1 to 3 pieces, then the commit, timed alone; reports its fsyncs (writer terminations, folder
//   syncs and the temporary file of every atomic replacement) counted through a fault directory.
// BM_CommitWithSegments/N: an index of about N committed segments, 16 deletes by path and a
//   commit; each such commit opens every segment to apply the deletes, so the figure is reported
//   per segment (aim: at most 20 us per segment).
//
// Folders are on the disk under the temporary directory, except the many-segment indexes, which are
// built on the memory file system when there is one (building them costs thousands of syncs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/directory/test_temp_dir.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/index_writer_test_support.h"
#include "engine/schema/test_schemas.h"
#include "tests/support/fault_directory.h"

namespace {

using namespace vantrel;
using folioscan::testing::FaultDirectory;

std::vector<std::string> make_vocabulary() {
  std::vector<std::string> words;
  for (int i = 0; i < 30000; ++i) words.push_back("w" + std::to_string(i * 2654435761u % 999983));
  return words;
}

// A Zipf-like passage of about `bytes` bytes.
std::string passage(std::mt19937& rng, size_t bytes) {
  static const std::vector<std::string> vocabulary = make_vocabulary();
  std::string text;
  while (text.size() < bytes) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    text += vocabulary[static_cast<size_t>(u * u * u * vocabulary.size())];
    text += ' ';
  }
  return text;
}

std::string path_of(size_t file) { return "/home/user/cases/f" + std::to_string(file) + ".txt"; }

VantrelDocument file_document(size_t file, std::string text) {
  const std::string path = path_of(file);
  VantrelDocument doc;
  doc.add_text(0, "f" + std::to_string(file) + ".txt");
  doc.add_text(1, path);
  doc.add_text(2, "/home/user/cases");
  doc.add_text(3, "0");
  doc.add_text(4, path + std::string(1, '\0') + "1700000000 0 " + std::to_string(text.size()) +
                      " /home/user/cases");
  doc.add_text(5, std::move(text));
  return doc;
}

IndexWriter app_writer(const Index& index, size_t budget = kIndexWriterMemoryBudget) {
  auto writer = create_index_writer(index, kIndexWriterThreads, budget);
  if (!writer) std::abort();
  set_merge_policy(*writer, std::make_shared<NoMergePolicy>());
  return std::move(*writer);
}

void BM_IndexingRate(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<std::string> texts;
  size_t bytes = 0;
  while (bytes < 16'000'000) {
    texts.push_back(passage(rng, 2000));
    bytes += texts.back().size();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<testing::TempDir>();
    auto created = create_index_in_dir(tmp->path(), testing::app_schema());
    if (!created) std::abort();
    auto index = std::make_unique<Index>(std::move(*created));
    IndexWriter writer = app_writer(*index);
    std::vector<VantrelDocument> docs;
    for (size_t i = 0; i < texts.size(); ++i) docs.push_back(file_document(i, texts[i]));
    state.ResumeTiming();
    for (auto& doc : docs) {
      if (!add_document_to_writer(writer, std::move(doc))) std::abort();
    }
    if (!commit_index_writer(writer)) std::abort();
    state.PauseTiming();
    if (!wait_merging_threads(std::move(writer))) std::abort();
    index.reset();
    tmp.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_IndexingRate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Commit16Files(benchmark::State& state) {
  testing::TempDir tmp;
  if (!create_index_in_dir(tmp.path(), testing::app_schema())) std::abort();
  auto mmap = MmapDirectory::open(tmp.path());
  auto fault = std::make_unique<FaultDirectory>(mmap->clone_box());
  FaultDirectory* faults = fault.get();
  auto index = testing::open_index_over(std::move(fault));
  if (!index) std::abort();
  IndexWriter writer = app_writer(*index);
  std::mt19937 rng(2);
  constexpr size_t kFiles = 2000;
  for (size_t f = 0; f < kFiles; ++f) {
    if (!add_document_to_writer(writer, file_document(f, passage(rng, 3000)))) std::abort();
  }
  if (!commit_index_writer(writer)) std::abort();

  uint64_t fsyncs = 0;
  size_t next = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 16; ++i, ++next) {
      const size_t file = next * 7919 % kFiles;
      delete_documents_by_term(writer, Term::from_field_text(1, path_of(file)));
      const int pieces = 1 + static_cast<int>(next % 3);
      for (int p = 0; p < pieces; ++p) {
        if (!add_document_to_writer(writer, file_document(file, passage(rng, 3000)))) std::abort();
      }
    }
    const uint64_t before =
        faults->count(FaultDirectory::Op::Sync) + faults->count(FaultDirectory::Op::Rename);
    const auto start = std::chrono::steady_clock::now();
    if (!commit_index_writer(writer)) std::abort();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fsyncs += faults->count(FaultDirectory::Op::Sync) + faults->count(FaultDirectory::Op::Rename) -
              before;
  }
  state.counters["fsyncs"] =
      benchmark::Counter(static_cast<double>(fsyncs) / static_cast<double>(state.iterations()));
  if (!wait_merging_threads(std::move(writer))) std::abort();
}
BENCHMARK(BM_Commit16Files)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_CommitWithSegments(benchmark::State& state) {
  const size_t wanted = static_cast<size_t>(state.range(0));
  testing::ScratchDir tmp;
  const SchemaPtr schema = testing::app_schema();
  auto index = create_index_in_dir(tmp.path(), schema);
  if (!index) std::abort();
  std::mt19937 rng(3);
  // Segments of about five small files each, written by a writer with a tiny budget.
  constexpr size_t kPerSegment = 5;
  const size_t budget = testing::budget_for_small_segments(
      schema, [&](int i) { return file_document(static_cast<size_t>(i), passage(rng, 200)); },
      static_cast<int>(kPerSegment));
  if (budget == 0) std::abort();
  const size_t files = wanted * kPerSegment;
  {
    IndexWriter builder = app_writer(*index, budget);
    for (size_t f = 0; f < files; ++f) {
      if (!add_document_to_writer(builder, file_document(f, passage(rng, 200)))) std::abort();
    }
    if (!wait_merging_threads(std::move(builder))) std::abort();
  }
  auto metas = load_index_meta(*index);
  if (!metas) std::abort();
  const size_t segments = metas->size();
  metas->clear();

  IndexWriter writer = app_writer(*index);
  size_t next = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 16; ++i, ++next) {
      delete_documents_by_term(writer, Term::from_field_text(1, path_of(next * 7919 % files)));
    }
    if (!commit_index_writer(writer)) std::abort();
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["per_segment"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(segments),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (!wait_merging_threads(std::move(writer))) std::abort();
}
BENCHMARK(BM_CommitWithSegments)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
