// Transducer and term dictionary speed on a real word list: build rate, lookups by term, term
// info by ordinal, and full streams.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/fst/fst.h"
#include "engine/termdict/term_dictionary.h"

namespace {

using namespace vantrel;

// Loaded once and shared by every benchmark: the lines are sorted and duplicates removed, so each
// word's index in this list is a unique ordinal in sorted order.
const std::vector<std::string>& words() {
  static const std::vector<std::string> kWords = [] {
    std::vector<std::string> out;
    std::ifstream in("/usr/share/dict/words");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // An absent or empty word list leaves nothing to read, so 100,000 random lowercase words of 3
    // to 11 letters (3 + rng() % 9) are made from a fixed seed, giving the same list every run;
    // they are sorted and deduplicated again because random draws can repeat.
    if (out.empty()) {
      // No word list installed: synthetic words of similar shape.
      std::mt19937_64 rng(1);
      for (int i = 0; i < 100000; ++i) {
        std::string w(3 + rng() % 9, 'a');
        for (char& c : w) c = static_cast<char>('a' + rng() % 26);
        out.push_back(w);
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  }();
  return kWords;
}

// Maps each word to its index in words(), so a lookup's value can be checked against the list; the
// results of insert and finish are discarded.
std::vector<uint8_t> build_fst() {
  std::vector<uint8_t> out;
  VecWriter writer(out);
  FstBuilder builder(writer);
  uint64_t ord = 0;
  for (const std::string& w : words()) (void)builder.insert(w, ord++);
  (void)builder.finish();
  return out;
}

// Every word gets a random document frequency of 1 to 100 and posting and position ranges laid end
// to end: if the first word draws pl = 5, it gets {0, 5} and the next starts at 5. The fixed seed
// makes each call build the same dictionary.
TermDictionary build_dictionary() {
  std::vector<uint8_t> out;
  VecWriter writer(out);
  TermDictionaryBuilder builder(writer);
  std::mt19937_64 rng(2);
  uint64_t postings = 0;
  uint64_t positions = 0;
  for (const std::string& w : words()) {
    uint64_t pl = 1 + rng() % 200;
    uint64_t ql = 1 + rng() % 400;
    (void)builder.insert(w, {static_cast<uint32_t>(1 + rng() % 100),
                             {postings, postings + pl},
                             {positions, positions + ql}});
    postings += pl;
    positions += ql;
  }
  (void)builder.finish();
  return *TermDictionary::open_section(FileSlice(SharedBytes::from_vector(std::move(out))));
}

// Items are keys inserted per build; fst_bytes reports the size of the last build.
void BM_FstBuild(benchmark::State& state) {
  const auto& w = words();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = build_fst();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.size()));
  state.counters["keys"] = static_cast<double>(w.size());
  state.counters["fst_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);

void BM_TermDictionaryBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_dictionary());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words().size()));
}
BENCHMARK(BM_TermDictionaryBuild)->Unit(benchmark::kMillisecond);

// The random order is drawn before the timed loop so only lookups are measured; every key exists,
// and the index wraps to 0 after one pass.
void BM_FstGet(benchmark::State& state) {
  Fst fst = *Fst::open(SharedBytes::from_vector(build_fst()));
  const auto& w = words();
  std::vector<size_t> order(w.size());
  std::mt19937_64 rng(3);
  for (size_t& i : order) i = rng() % w.size();
  size_t i = 0;
  for (auto _ : state) {
    auto r = fst.get(w[order[i]]);
    benchmark::DoNotOptimize(r);
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FstGet);

// Same random-order lookup as BM_FstGet, through the dictionary, with its own seed.
void BM_TermDictionaryGet(benchmark::State& state) {
  TermDictionary dict = build_dictionary();
  const auto& w = words();
  std::mt19937_64 rng(4);
  std::vector<size_t> order(w.size());
  for (size_t& i : order) i = rng() % w.size();
  size_t i = 0;
  for (auto _ : state) {
    auto r = dict.get(w[order[i]]);
    benchmark::DoNotOptimize(r);
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TermDictionaryGet);

// 65,536 random ordinals below num_terms(); as the count is a power of two, the mask wraps the
// index: (65535 + 1) & 65535 = 0.
void BM_TermInfoFromOrd(benchmark::State& state) {
  TermDictionary dict = build_dictionary();
  std::mt19937_64 rng(5);
  std::vector<uint64_t> ords(1 << 16);
  for (uint64_t& o : ords) o = rng() % dict.num_terms();
  size_t i = 0;
  for (auto _ : state) {
    auto r = dict.term_info_from_ord(ords[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (ords.size() - 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TermInfoFromOrd);

// Streams every key in order; summing the values keeps the loop from being optimized away, and
// items are len() keys per pass.
void BM_FstStream(benchmark::State& state) {
  Fst fst = *Fst::open(SharedBytes::from_vector(build_fst()));
  for (auto _ : state) {
    auto s = fst.stream();
    uint64_t sum = 0;
    while (s.advance()) sum += s.value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fst.len()));
}
BENCHMARK(BM_FstStream)->Unit(benchmark::kMillisecond);

// Sums doc_freq over a full stream; items are num_terms() per pass.
void BM_TermStream(benchmark::State& state) {
  TermDictionary dict = build_dictionary();
  for (auto _ : state) {
    auto s = dict.stream();
    uint64_t sum = 0;
    while (s.advance()) sum += s.value().doc_freq;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * dict.num_terms()));
}
BENCHMARK(BM_TermStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
