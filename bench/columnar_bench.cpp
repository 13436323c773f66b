// Column store speed: recording values, serialising a segment's columns, and the main road of
// the application (a schema without fast fields): creating and serialising an empty fast-field
// writer, and opening the 52-byte empty body, which every search does for every segment.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/columnar/writer/columnar_writer.h"
#include "engine/common/writer.h"
#include "engine/fastfield/fast_field_readers.h"
#include "engine/fastfield/fast_fields_writer.h"
#include "engine/schema/test_schemas.h"

namespace vantrel {
namespace {

// One million rows for every benchmark in the file.
constexpr uint32_t kRows = 1'000'000;

// The fixed seed 42 gives each benchmark the same values below `modulo`.
std::vector<uint64_t> random_values(uint64_t modulo) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> v(kRows);
  for (auto& x : v) x = rng() % modulo;
  return v;
}

void BM_RecordU64(benchmark::State& state) {
  const auto values = random_values(1'000'000'000);
  // A fresh writer in each iteration means the timing includes growing from empty; destroying the
  // writer also falls inside the timed loop.
  for (auto _ : state) {
    ColumnarWriter writer;
    for (uint32_t r = 0; r < kRows; ++r) {
      (void)writer.record_numerical(r, "price", NumericalValue::u64(values[r]));
    }
    benchmark::DoNotOptimize(writer.memory_usage());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RecordU64)->Unit(benchmark::kMillisecond);

void BM_SerializeU64(benchmark::State& state) {
  const auto values = random_values(1'000'000'000);
  std::vector<uint8_t> out;
  // Outside the loop body, so that releasing the arenas is not timed.
  std::optional<ColumnarWriter> writer;
  for (auto _ : state) {
    // Recording the rows is untimed, so only serialisation is measured. `reset` runs before
    // `emplace` so the old writer is released while the timer is paused.
    state.PauseTiming();
    writer.reset();
    writer.emplace();
    for (uint32_t r = 0; r < kRows; ++r) {
      (void)writer->record_numerical(r, "price", NumericalValue::u64(values[r]));
    }
    out.clear();
    VecWriter sink(out);
    state.ResumeTiming();
    (void)writer->serialize_columnar(kRows, std::nullopt, sink);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SerializeU64)->Unit(benchmark::kMillisecond);

void BM_SerializeStr10kDistinct(benchmark::State& state) {
  // Numbers below 10,000 give at most 10,000 distinct tag strings over the million rows.
  const auto values = random_values(10'000);
  std::vector<std::string> texts;
  for (uint64_t v : values) texts.push_back("term-" + std::to_string(v));
  std::vector<uint8_t> out;
  std::optional<ColumnarWriter> writer;
  for (auto _ : state) {
    state.PauseTiming();
    writer.reset();
    writer.emplace();
    for (uint32_t r = 0; r < kRows; ++r) writer->record_str(r, "tag", texts[r]);
    out.clear();
    VecWriter sink(out);
    state.ResumeTiming();
    (void)writer->serialize_columnar(kRows, std::nullopt, sink);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SerializeStr10kDistinct)->Unit(benchmark::kMillisecond);

void BM_EmptyWriterCreateAndSerialize(benchmark::State& state) {
  // The schema and tokenizers are made once. Each iteration creates the writer from them and
  // serialises 1,000 rows with no values recorded.
  const SchemaPtr schema = testing::app_schema();
  const TokenizerManager tokenizers = default_tokenizer_manager();
  std::vector<uint8_t> out;
  out.reserve(64);
  for (auto _ : state) {
    auto writer = new_fast_fields_writer(*schema, tokenizers);
    out.clear();
    VecWriter sink(out);
    (void)writer->serialize_columnar(1000, std::nullopt, sink);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EmptyWriterCreateAndSerialize)->Unit(benchmark::kMicrosecond);

void BM_OpenEmptyColumnar(benchmark::State& state) {
  const SchemaPtr schema = testing::app_schema();
  // A writer with nothing recorded, serialised once for 1,000 rows, gives the empty body that each
  // iteration opens.
  ColumnarWriter writer;
  std::vector<uint8_t> out;
  VecWriter sink(out);
  (void)writer.serialize_columnar(1000, std::nullopt, sink);
  // The slice over the serialised bytes is built once; each iteration opens it against the schema.
  const FileSlice file(SharedBytes::from_vector(out));
  for (auto _ : state) {
    auto readers = open_columnar(file, schema);
    // Reading `num_rows` keeps the opened readers in use.
    benchmark::DoNotOptimize(readers->num_rows());
  }
}
BENCHMARK(BM_OpenEmptyColumnar);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
