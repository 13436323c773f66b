// Document store and sorted-table speed: store write throughput, document fetch latency (cache
// hit, and misses of a small and of a 1 MiB document), and the rate of a whole-table stream.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/common/file_slice.h"
#include "engine/common/writer.h"
#include "engine/sstable/sstable_dictionary.h"
#include "engine/sstable/sstable_writer.h"
#include "engine/store/store_reader.h"
#include "engine/store/store_writer.h"

namespace {

using namespace vantrel;

// Text-like documents: words from a small vocabulary, so that LZ4 sees realistic repetition.
std::string make_text(std::mt19937& rng, size_t len) {
  // A seeded generator picks from a fixed vocabulary, so every run builds the same bytes; about
  // one word in twelve is followed by a newline.
  static const std::vector<std::string> words = {
      "court",     "agreement", "the",     "of",       "party", "hereby",
      "clause",    "section",   "notice",  "shall",    "and",   "claimant",
      "defendant", "evidence",  "witness", "contract", "2023"};
  std::string out;
  while (out.size() < len) {
    out += words[rng() % words.size()];
    out.push_back(rng() % 12 == 0 ? '\n' : ' ');
  }
  // The last word usually runs past `len`, so the text is cut to exactly `len` bytes, possibly in
  // the middle of a word.
  out.resize(len);
  return out;
}

// Writes every document into a fresh LZ4 store held in memory and returns its bytes; the results
// of store_bytes and close are discarded.
std::vector<uint8_t> write_store(const std::vector<std::string>& docs, bool thread) {
  std::vector<uint8_t> out;
  auto writer =
      StoreWriter::open(std::make_unique<VecWriter>(out), DocStoreCompressor::Lz4, 16384, thread);
  for (const auto& d : docs) {
    (void)writer->store_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
  }
  (void)std::move(*writer).close();
  return out;
}

// The 2000 documents of 200 to 4199 bytes are built outside the timed loop, and the byte rate
// counts their raw text size, not the compressed output; Arg 0 or 1 becomes the thread flag.
void BM_StoreWrite(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<std::string> docs;
  size_t total = 0;
  for (int i = 0; i < 2000; ++i) {
    docs.push_back(make_text(rng, 200 + rng() % 4000));
    total += docs.back().size();
  }
  for (auto _ : state) benchmark::DoNotOptimize(write_store(docs, state.range(0) != 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
// Wall-clock time, since with the thread flag set, work done off the benchmark thread would not
// show in that thread's CPU time.
BENCHMARK(BM_StoreWrite)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("thread")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The 1 MiB document is pushed last, so its id equals the count before the push (1000); document
// 500 stands in for a small one.
struct FetchFixture {
  std::vector<uint8_t> bytes;
  uint32_t small_doc = 0;
  uint32_t big_doc = 0;
  FetchFixture() {
    std::mt19937 rng(2);
    std::vector<std::string> docs;
    for (int i = 0; i < 1000; ++i) docs.push_back(make_text(rng, 300 + rng() % 1500));
    small_doc = 500;
    big_doc = static_cast<uint32_t>(docs.size());
    docs.push_back(make_text(rng, 1 << 20));
    bytes = write_store(docs, false);
  }
};

// Built on first use and then shared by both fetch benchmarks.
const FetchFixture& fixture() {
  static const FetchFixture f;
  return f;
}

// One untimed read comes first, so every timed read repeats a document already read; the 100
// passed to open, against 0 in BM_FetchMiss, is what separates the two benchmarks.
void BM_FetchCacheHit(benchmark::State& state) {
  auto reader = StoreReader::open(FileSlice(SharedBytes::copy_of(std::span(fixture().bytes))), 100);
  (void)reader->read_stored_doc_bytes(fixture().small_doc);
  for (auto _ : state) benchmark::DoNotOptimize(reader->read_stored_doc_bytes(fixture().small_doc));
}
BENCHMARK(BM_FetchCacheHit);

void BM_FetchMiss(benchmark::State& state) {
  auto reader = StoreReader::open(FileSlice(SharedBytes::copy_of(std::span(fixture().bytes))), 0);
  // Arg 1 fetches the 1 MiB document, Arg 0 the small one.
  const uint32_t doc = state.range(0) ? fixture().big_doc : fixture().small_doc;
  for (auto _ : state) benchmark::DoNotOptimize(reader->read_stored_doc_bytes(doc));
}
BENCHMARK(BM_FetchMiss)->Arg(0)->Arg(1)->ArgName("one_mib");

void BM_TableStream(benchmark::State& state) {
  std::vector<uint8_t> table;
  VecWriter target(table);
  SSTableWriter<VoidSSTable> writer(target);
  const int num_keys = 200000;
  // Zero padding makes string order match numeric order, so keys arrive ascending: term00000000,
  // term00000003, and so on.
  for (int i = 0; i < num_keys; ++i) (void)writer.insert(fmt::format("term{:08}", i * 3));
  (void)writer.finish();
  auto dict =
      SSTableDictionary<VoidSSTable>::open(FileSlice(SharedBytes::copy_of(std::span(table))));
  // The table is built once outside the timed loop; each iteration opens a new stream and walks
  // all 200000 keys.
  for (auto _ : state) {
    auto stream = dict->stream().into_stream();
    int64_t n = 0;
    while (stream->advance()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * num_keys);
}
BENCHMARK(BM_TableStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
