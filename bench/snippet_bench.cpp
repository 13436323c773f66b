// Snippet speed over a large stored text: the generator tokenizes the whole text once per hit,
// so its rate bounds how long a search spends on snippets. Goal: a 1 MiB text at 100 MB/s or
// more, with exact words and with the automata of keyword mode.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/fst/levenshtein_automaton.h"
#include "engine/snippet/snippet_generator.h"

namespace {

using namespace vantrel;

// 1 MiB of prose-like text from a small vocabulary, with a few capitals, accents and marks.
const std::string& text() {
  static const std::string kText = [] {
    const std::vector<std::string> words = {
        "the",     "contract",  "party",   "shall",  "agreement", "of",      "and",
        "Court",   "liability", "notice",  "in",     "écriture",  "clause",  "pursuant",
        "section", "to",        "damages", "a",      "licence",   "tenant",  "(b)",
        "§",       "period",    "written", "hereby", "Straße",    "witness", "shall,"};
    std::mt19937 rng(3);
    std::string out;
    while (out.size() < (1u << 20)) {
      out += words[rng() % words.size()];
      out += rng() % 12 == 0 ? ".\n" : " ";
    }
    out.resize(1u << 20);
    return out;
  }();
  return kText;
}

void run(benchmark::State& state, const SnippetGenerator& g) {
  const std::string& t = text();
  size_t fragment = 0;
  for (auto _ : state) {
    Snippet s = g.snippet(t);
    fragment = s.fragment.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(t.size()));
  state.counters["fragment_bytes"] = static_cast<double>(fragment);
}

void BM_SnippetWords(benchmark::State& state) {
  SnippetGenerator g(default_analyzer(), 0, {{"licence", 0.5f}, {"witness", 0.25f}});
  g.set_max_num_chars(240);
  run(state, g);
}

void BM_SnippetAutomata(benchmark::State& state) {
  const auto& b = LevenshteinBuilderCache::get(1, true);
  SnippetGenerator g(default_analyzer(), 0, {},
                     {{b.build_prefix_dfa("licence"), 1.0f}, {b.build_prefix_dfa("witnes"), 1.0f}});
  g.set_max_num_chars(240);
  run(state, g);
}

BENCHMARK(BM_SnippetWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnippetAutomata)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
