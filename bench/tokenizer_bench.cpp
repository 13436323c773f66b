// Throughput of the analyzers on English prose and on text with accented letters.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/tokenizer/analyzer.h"

namespace {

// Repeats one sentence until the text reaches at least 1 MiB; the last copy is not cut, so the
// length is slightly above 1 << 20. The accented sentence contains multibyte UTF-8 letters.
std::string prose(bool accented) {
  std::string unit = accented ? "Der Bäcker öffnete früh; Ärger über Übergrößen blieb aus. "
                              : "The Quick brown fox jumps over the lazy dog, 42 times. ";
  std::string text;
  while (text.size() < (1 << 20)) text += unit;
  return text;
}

// Each iteration builds a fresh token stream over the same text and counts its tokens; keeping the
// count alive stops the work from being optimised away.
void run(benchmark::State& state, std::unique_ptr<vantrel::Analyzer> analyzer, bool accented) {
  std::string text = prose(accented);
  for (auto _ : state) {
    size_t count = 0;
    auto stream = analyzer->token_stream(text);
    stream->for_each_token([&](const vantrel::Token&) { ++count; });
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Default(benchmark::State& s) { run(s, vantrel::default_analyzer(), false); }
void BM_DefaultAccented(benchmark::State& s) { run(s, vantrel::default_analyzer(), true); }
void BM_EnStem(benchmark::State& s) { run(s, vantrel::en_stem_analyzer(), false); }
void BM_Whitespace(benchmark::State& s) { run(s, vantrel::whitespace_analyzer(), false); }

BENCHMARK(BM_Default);
BENCHMARK(BM_DefaultAccented);
BENCHMARK(BM_EnStem);
BENCHMARK(BM_Whitespace);

}  // namespace

BENCHMARK_MAIN();
