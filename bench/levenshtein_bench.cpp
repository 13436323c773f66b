// Levenshtein automaton construction, the cost every fuzzy query pays per word before it walks
// the term dictionary. Goals: distance 1 in prefix mode within 50 µs, distance 2 within 1 ms, for
// words of up to 20 characters.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/fst/levenshtein_automaton.h"

namespace {

using namespace vantrel;

// Words of the lengths and scripts queries bring: short and long Latin words, accents, Cyrillic
// and CJK (two- and three-byte characters).
const std::vector<std::string> kWords = {"law",
                                         "contract",
                                         "licence",
                                         "negligence",
                                         "indemnification",
                                         "internationalization",
                                         "café",
                                         "überweisungsträger",
                                         "договор",
                                         "ответственность",
                                         "契約書",
                                         "損害賠償請求権の消滅時効について"};

void build(benchmark::State& state, uint8_t distance, bool transposition, bool prefix) {
  const std::string& word = kWords[static_cast<size_t>(state.range(0))];
  const auto& builder = LevenshteinBuilderCache::get(distance, transposition);
  size_t states = 0;
  for (auto _ : state) {
    auto a = prefix ? builder.build_prefix_dfa(word) : builder.build_dfa(word);
    states = a->num_states();
    benchmark::DoNotOptimize(a);
  }
  state.SetLabel(word + " (" + std::to_string(states) + " states)");
}

void BM_Distance1Prefix(benchmark::State& state) { build(state, 1, true, true); }
void BM_Distance2Prefix(benchmark::State& state) { build(state, 2, true, true); }
void BM_Distance2Full(benchmark::State& state) { build(state, 2, false, false); }

BENCHMARK(BM_Distance1Prefix)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance2Prefix)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Distance2Full)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
