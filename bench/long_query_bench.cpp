// long_query_bench: a page of text pasted into the search box, through the real search job, on
// 10,000 generated files indexed as 625 segments (a commit after every 16 files, as the indexing
// run does). Goals: a pasted 3,000-word exact needle and a 300-word keyword query each within 1 s;
// a cancel (the counter moved as cancel_work moves it) during either answered within 100 ms.
// Also the shapes first reported: one word typed 2,000 times and 300 distinct words the index
// lacks in keyword mode, 10,000 one-letter words in exact and in keyword mode, and 10,000
// one-letter words of 1,000 distinct ideographs in keyword mode (a script with many letters).
//
// The index is built once per process in a temporary folder (about a minute); WORK_DIR=/path
// keeps it there and reuses it on the next run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/app_bench_files.h"
#include "bench/bench_passages.h"
#include "bench/bench_writer_index.h"
#include "engine/index/index.h"
#include "src/app_state.h"
#include "src/file_discovery.h"
#include "src/search/engine/index_documents.h"
#include "src/search/engine/search_job.h"
#include "src/setup.h"
#include "src/shell/app_handle.h"
#include "src/shell/test_main_loop.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using folioscan::shell::AppHandle;

constexpr size_t kFiles = 10'000;
constexpr size_t kFilesPerCommit = 16;  // 625 segments
constexpr size_t kNeedleWords = 3'000;
constexpr size_t kKeywordWords = 300;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "long_query_bench: %s\n", message.c_str());
  std::exit(1);
}

// The first `count` words of the passages from `first` on, one space between them.
std::string pasted_words(const std::vector<std::string>& passages, size_t first, size_t count) {
  std::string out;
  size_t taken = 0;
  for (size_t p = first; taken < count; ++p) {
    std::istringstream words(passages[p % passages.size()]);
    for (std::string word; taken < count && words >> word; ++taken) {
      if (!out.empty()) out += ' ';
      out += word;
    }
  }
  return out;
}

struct Corpus {
  fs::path work;
  bool remove_at_end = false;
  std::string root;
  std::string needle;    // exact mode
  std::string keywords;  // keyword mode
  // The shapes of the first reports: one word typed 2,000 times, 300 distinct words the index
  // lacks (keyword mode), 10,000 one-letter words (exact and keyword mode), 10,000 one-letter
  // words of 1,000 distinct ideographs (keyword mode).
  std::string same_word;
  std::string unmatched;
  std::string letters;
  std::string ideographs;
  AppHandle app = AppHandle::create("com.folioscan.bench");
  std::shared_ptr<folioscan::AppState> state;
  size_t segments = 0;

  ~Corpus() {
    app.shutdown();
    if (remove_at_end) fs::remove_all(work);
  }
};

std::shared_ptr<vantrel::Index> build_index(const fs::path& data, const fs::path& docs,
                                            const folioscan::IndexSchema& schema) {
  const fs::path folder = data / folioscan::kIndexFolderName;
  if (fs::exists(folder / "meta.json")) {
    auto opened = vantrel::open_index_in_dir(folder);
    if (!opened) die("open index: " + opened.error().display());
    return std::make_shared<vantrel::Index>(std::move(*opened));
  }
  fs::create_directories(folder);
  auto created = vantrel::create_index_in_dir(folder, schema.schema);
  if (!created) die("create index: " + created.error().display());
  auto index = std::make_shared<vantrel::Index>(std::move(*created));
  if (auto built = folioscan::bench::index_folder_by_writer(*index, schema, fs::canonical(docs),
                                                            kFilesPerCommit);
      !built) {
    die(built.error());
  }
  return index;
}

Corpus& corpus() {
  static Corpus* built = [] {
    auto* c = new Corpus;
    if (const char* dir = std::getenv("WORK_DIR")) {
      c->work = dir;
      fs::create_directories(c->work);
    } else {
      std::string pattern = "/tmp/folioscan-long-query-bench-XXXXXX";
      if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
      c->work = pattern;
      c->remove_at_end = true;
    }
    const fs::path docs = c->work / "docs";
    const std::vector<std::string> passages = vantrel::bench::load_passages();
    if (!fs::exists(docs)) folioscan::bench::generate_small_files(docs, kFiles, passages);
    // Text from far beyond what the files hold, as a user would paste from elsewhere.
    c->needle = pasted_words(passages, passages.size() / 2, kNeedleWords);
    c->keywords = pasted_words(passages, passages.size() / 2 + 1000, kKeywordWords);
    const std::string word = pasted_words(passages, 0, 1);
    for (int i = 0; i < 2000; ++i) c->same_word += (i > 0 ? " " : "") + word;
    for (int i = 0; i < 300; ++i) c->unmatched += fmt::format("{}zqx{} ", "kv"[i % 2], i);
    for (int i = 0; i < 10'000; ++i)
      c->letters += fmt::format("{}{}", i > 0 ? " " : "", "abcdefghijklmnopqrstuvwxyz"[i % 26]);
    for (int i = 0; i < 10'000; ++i) {
      // U+4E00 + k, three bytes of UTF-8 each: one letter apiece to the tokenizer.
      const unsigned k = 0x4E00 + static_cast<unsigned>(i % 1000);
      if (i > 0) c->ideographs += ' ';
      c->ideographs += static_cast<char>(0xE0 | (k >> 12));
      c->ideographs += static_cast<char>(0x80 | ((k >> 6) & 0x3F));
      c->ideographs += static_cast<char>(0x80 | (k & 0x3F));
    }
    c->root = folioscan::path_text(fs::canonical(docs));
    const folioscan::IndexSchema schema = folioscan::build_index_schema();
    auto index = build_index(c->work / "data", docs, schema);
    auto metas = vantrel::load_index_meta(*index);
    if (!metas) die("load meta: " + metas.error().display());
    c->segments = metas->size();
    folioscan::SearchEngine engine;
    engine.fields = schema.fields;
    **engine.index->lock() = std::move(index);
    c->state = std::make_shared<folioscan::AppState>(c->work / "state" / "indexed-folders.json",
                                                     std::move(engine),
                                                     std::vector<std::string>{c->root}, false);
    c->app.manage(c->state);
    return c;
  }();
  return *built;
}

folioscan::SearchRequest request(Corpus& c, bool exact, const std::string* text = nullptr) {
  const uint64_t generation = c.state->search_generation->fetch_add(1) + 1;
  return folioscan::SearchRequest{text != nullptr ? *text
                                  : exact         ? c.needle
                                                  : c.keywords,
                                  {c.root},
                                  std::nullopt,
                                  exact,
                                  c.state->search_generation,
                                  generation,
                                  c.app};
}

// One whole search of the pasted text.
void BM_PastedQuery(benchmark::State& state, bool exact) {
  Corpus& c = corpus();
  size_t hits = 0;
  for (auto _ : state) {
    auto found = folioscan::search_job(request(c, exact));
    if (!found) die("search: " + found.error());
    hits = found->size();
    folioscan::shell::testing::pump();  // the "work-started" events
  }
  state.counters["segments"] = static_cast<double>(c.segments);
  state.counters["hits"] = static_cast<double>(hits);
}

// One whole search of a text of the first reports.
void BM_ReportedQuery(benchmark::State& state, bool exact, std::string Corpus::*text) {
  Corpus& c = corpus();
  size_t hits = 0;
  for (auto _ : state) {
    auto found = folioscan::search_job(request(c, exact, &(c.*text)));
    if (!found) die("search: " + found.error());
    hits = found->size();
    folioscan::shell::testing::pump();
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The time from a cancel, `delay` into the search, to its answer (manual time). A search that
// answered before the cancel counts as answered at once and is reported in "finished_first".
void BM_CancelDuring(benchmark::State& state, bool exact) {
  Corpus& c = corpus();
  const auto delay = std::chrono::milliseconds(state.range(0));
  size_t finished_first = 0;
  size_t non_empty = 0;
  for (auto _ : state) {
    auto answer = std::async(std::launch::async, [req = request(c, exact)]() mutable {
      return folioscan::search_job(std::move(req));
    });
    const bool early = answer.wait_for(delay) == std::future_status::ready;
    const auto cancelled = Clock::now();
    c.state->search_generation->fetch_add(1);  // what cancel_work does to the search counter
    auto found = answer.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - cancelled).count();
    state.SetIterationTime(early ? 0.0 : seconds);
    if (!found) die("search: " + found.error());
    finished_first += early;
    if (!early && !found->empty()) ++non_empty;
    folioscan::shell::testing::pump();
  }
  state.counters["finished_first"] = static_cast<double>(finished_first);
  state.counters["non_empty_after_cancel"] = static_cast<double>(non_empty);
}

BENCHMARK_CAPTURE(BM_PastedQuery, exact_3000_words, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PastedQuery, keyword_300_words, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReportedQuery, keyword_2000_times_one_word, false, &Corpus::same_word)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReportedQuery, keyword_300_unmatched_words, false, &Corpus::unmatched)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReportedQuery, exact_10000_letters, true, &Corpus::letters)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReportedQuery, keyword_10000_letters, false, &Corpus::letters)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReportedQuery, keyword_10000_ideographs, false, &Corpus::ideographs)
    ->Unit(benchmark::kMillisecond);
// Cancels 2 ms and 20 ms into the search: while the weight or the first scorers are built.
BENCHMARK_CAPTURE(BM_CancelDuring, exact_3000_words, true)
    ->Arg(2)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CancelDuring, keyword_300_words, false)
    ->Arg(2)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
