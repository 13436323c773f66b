// search_bench: what a search costs the page, through the real search job. It generates a folder
// of small text files of real words, indexes it with the real indexing run (a commit after every
// 16 files, so about one segment per 16 files), builds the same files again as 1, 16 and 100
// segments, and measures on each:
//   - keyword-mode `search_job` with snippets, limit 25, per query kind (one word, three words, a
//     typo, a prefix, a one-letter word): p50 and p95 over REPS runs, and the reader opening alone;
//   - exact-mode `search_job` with a high limit for a needle with a rare inner word and for a
//     needle of edge words only (no word is required, so every document is read), against
//     `grep -rlF` over the same files.
// A plain program that prints tables; a run takes a minute or two.
//
//   search_bench [FILES]              (10000; corpus: FOLIOSCAN_BENCH_PASSAGES, else
//                                      ~/folioscan-bench/passages.tsv, else generated words)
//   REPS=30  SEGMENTS=1,16,100,run (which indexes)  QUERY=one|three|typo|prefix|letter|exact-rare|
//   exact-edge (only that query: for profiling)  WORK_DIR=/tmp/...  KEEP=1  REUSE=1 (open the
//   indexes a KEEP=1 run left in WORK_DIR)
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/app_bench_files.h"
#include "bench/bench_passages.h"
#include "bench/bench_writer_index.h"
#include "engine/index/index.h"
#include "engine/reader/index_reader.h"
#include "src/app_state.h"
#include "src/file_discovery.h"
#include "src/indexing_launcher.h"
#include "src/search/engine/index_documents.h"
#include "src/search/engine/search_job.h"
#include "src/setup.h"
#include "src/shell/app_handle.h"
#include "src/shell/test_main_loop.h"

namespace {

namespace fs = std::filesystem;
using folioscan::bench::generate_small_files;
using folioscan::bench::text_of_size;
using Clock = std::chrono::steady_clock;
using folioscan::shell::AppHandle;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "search_bench: %s\n", message.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- corpus and generated files --------------------------------------------------------------

// ---- indexes ---------------------------------------------------------------------------------

struct BenchIndex {
  std::string label;
  std::shared_ptr<vantrel::Index> index;
  size_t segments = 0;
};

// With REUSE=1 an index left in `data` by an earlier KEEP=1 run is opened instead (for profiling).
bool reusable(const fs::path& data) {
  return std::getenv("REUSE") && fs::exists(data / folioscan::kIndexFolderName / "meta.json");
}

std::shared_ptr<vantrel::Index> open_index(const fs::path& data) {
  auto opened = vantrel::open_index_in_dir(data / folioscan::kIndexFolderName);
  if (!opened) die("open index: " + opened.error().display());
  return std::make_shared<vantrel::Index>(std::move(*opened));
}

std::shared_ptr<vantrel::Index> create_index(const fs::path& data,
                                             const folioscan::IndexSchema& schema) {
  const fs::path folder = data / folioscan::kIndexFolderName;
  fs::create_directories(folder);
  auto created = vantrel::create_index_in_dir(folder, schema.schema);
  if (!created) die("create index: " + created.error().display());
  return std::make_shared<vantrel::Index>(std::move(*created));
}

size_t segment_count(const vantrel::Index& index) {
  auto metas = vantrel::load_index_meta(index);
  if (!metas) die("load meta: " + metas.error().display());
  return metas->size();
}

std::shared_ptr<folioscan::AppState> make_state(const fs::path& data,
                                                const folioscan::IndexFields& fields,
                                                std::shared_ptr<vantrel::Index> index,
                                                const std::string& root) {
  folioscan::SearchEngine engine;
  engine.fields = fields;
  **engine.index->lock() = std::move(index);
  return std::make_shared<folioscan::AppState>(data / "indexed-folders.json", std::move(engine),
                                               std::vector<std::string>{root}, false);
}

// The index the application itself builds: the real run over the folder.
BenchIndex build_by_run(const fs::path& data, const folioscan::IndexSchema& schema,
                        const std::string& root) {
  auto index = create_index(data, schema);
  AppHandle app = AppHandle::create("com.folioscan.bench");
  app.manage(make_state(data, schema.fields, index, root));
  const auto start = Clock::now();
  auto summary = folioscan::launch_indexing_worker(app);
  if (!summary) die("indexing run: " + summary.error());
  const double ms = ms_since(start);
  folioscan::shell::testing::pump();
  app.shutdown();
  BenchIndex built{"run", index, segment_count(*index)};
  std::printf("indexing run: %llu files in %.1f s, %zu segments\n",
              static_cast<unsigned long long>(summary->indexed), ms / 1000, built.segments);
  return built;
}

// The same documents (same pieces, stamps and roots) with a commit after every `per_commit`
// files: about `files / per_commit` segments.
BenchIndex build_by_writer(const fs::path& data, const folioscan::IndexSchema& schema,
                           const fs::path& root, size_t per_commit) {
  auto index = create_index(data, schema);
  if (auto built = folioscan::bench::index_folder_by_writer(*index, schema, root, per_commit);
      !built) {
    die(built.error());
  }
  return BenchIndex{"", index, segment_count(*index)};
}

// ---- measuring -------------------------------------------------------------------------------

struct Query {
  std::string kind;
  std::string text;
  bool exact = false;
  uint64_t limit = 25;
};

struct Timing {
  double p50 = 0, p95 = 0;
  size_t hits = 0;
};

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size()))) - 1;
  return samples[std::min(at, samples.size() - 1)];
}

Timing time_query(const AppHandle& app, folioscan::AppState& state, const std::string& root,
                  const Query& query, int reps) {
  std::vector<double> samples;
  size_t hits = 0;
  for (int rep = -2; rep < reps; ++rep) {  // two warm-up runs
    const uint64_t generation = state.search_generation->fetch_add(1) + 1;
    folioscan::SearchRequest request{
        query.text, {root}, query.limit, query.exact, state.search_generation, generation, app};
    const auto start = Clock::now();
    auto found = folioscan::search_job(std::move(request));
    const double ms = ms_since(start);
    if (!found) die("search '" + query.text + "': " + found.error());
    hits = found->size();
    if (rep >= 0) samples.push_back(ms);
    folioscan::shell::testing::pump();  // the "work-started" events
  }
  return Timing{percentile(samples, 0.5), percentile(samples, 0.95), hits};
}

double reader_open_ms(const vantrel::Index& index, int reps) {
  std::vector<double> samples;
  for (int rep = 0; rep < reps; ++rep) {
    const auto start = Clock::now();
    auto reader = vantrel::build_index_reader(index);
    if (!reader) die("reader: " + reader.error().display());
    samples.push_back(ms_since(start));
  }
  return percentile(samples, 0.5);
}

// A word in 3 to 8 of the files, 7+ ASCII letters, and a needle around one of its occurrences
// with one partial word on each side: the rare word is the needle's one inner word. Empty when the
// corpus has none (the generated stand-in words hold a single letter each).
std::string rare_word_needle(const std::vector<std::string>& texts) {
  std::unordered_map<std::string, size_t> df;
  auto words_of = [](const std::string& text, auto&& visit) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      size_t j = i;
      while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i) visit(i, j);
      i = j;
    }
  };
  for (const std::string& text : texts) {
    std::unordered_set<std::string> seen;
    words_of(text, [&](size_t from, size_t to) {
      std::string word = text.substr(from, to - from);
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (seen.insert(word).second) ++df[word];
    });
  }
  for (const std::string& text : texts) {
    std::string needle;
    words_of(text, [&](size_t from, size_t to) {
      if (!needle.empty() || to - from < 7 || from < 4 || to + 4 > text.size()) return;
      std::string word = text.substr(from, to - from);
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t count = df[word];
      if (count < 3 || count > 8) return;
      if (text[from - 1] != ' ' || text[to] != ' ') return;
      std::string candidate = text.substr(from - 4, to - from + 8);
      const bool clean = std::all_of(candidate.begin(), candidate.end(), [](char c) {
        return c != '\n' && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80;
      });
      if (clean) needle = candidate;
    });
    if (!needle.empty()) return needle;
  }
  return {};
}

// Files holding `needle` by grep, and grep's median time in ms.
std::pair<size_t, double> grep_files(const fs::path& docs, const std::string& needle, int reps) {
  std::string quoted;
  for (char c : needle) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  const std::string command = fmt::format("grep -rlF -- '{}' '{}'", quoted, docs.string());
  size_t files = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    for (int c; (c = std::fgetc(pipe)) != EOF;) files += c == '\n';
    ::pclose(pipe);
  }
  std::vector<double> samples;
  const std::string quiet = command + " > /dev/null";
  for (int rep = 0; rep < reps; ++rep) {
    const auto start = Clock::now();
    (void)std::system(quiet.c_str());
    samples.push_back(ms_since(start));
  }
  return {files, percentile(samples, 0.5)};
}

std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  if (count == 0) die("usage: search_bench [FILES]");
  const int reps = std::getenv("REPS") ? std::atoi(std::getenv("REPS")) : 30;
  if (reps <= 0) die("REPS must be positive");
  const std::vector<std::string> wanted =
      split_list(std::getenv("SEGMENTS") ? std::getenv("SEGMENTS") : "1,16,100,run");
  const std::string only = std::getenv("QUERY") ? std::getenv("QUERY") : "";

  fs::path work;
  if (const char* dir = std::getenv("WORK_DIR")) {
    work = dir;
    fs::create_directories(work);
  } else {
    std::string pattern = "/tmp/folioscan-search-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
    work = pattern;
  }
  const fs::path docs = work / "docs";
  std::vector<std::string> texts;
  {
    std::vector<std::string> passages = vantrel::bench::load_passages();
    texts = generate_small_files(docs, count, passages);
  }
  const fs::path root = fs::canonical(docs);
  const std::string root_text = folioscan::path_text(root);
  const folioscan::IndexSchema schema = folioscan::build_index_schema();

  std::vector<BenchIndex> indexes;
  for (const std::string& label : wanted) {
    const fs::path data = work / ("data-" + label);
    if (reusable(data)) {
      auto index = open_index(data);
      indexes.push_back(BenchIndex{label, index, segment_count(*index)});
      continue;
    }
    if (label == "run") {
      indexes.push_back(build_by_run(data, schema, root_text));
      continue;
    }
    const size_t target = std::strtoull(label.c_str(), nullptr, 10);
    if (target == 0) die("bad SEGMENTS entry " + label);
    const size_t per_commit = (count + target - 1) / target;
    BenchIndex built = build_by_writer(data, schema, root, per_commit);
    built.label = label;
    indexes.push_back(std::move(built));
  }

  std::vector<Query> queries{
      {"one", "license"},
      {"three", "free software license"},
      {"typo", "sofware"},
      {"prefix", "copyr"},
      {"letter", "a"},
      {"exact-rare", rare_word_needle(texts), true, 10'000},
      {"exact-edge", "tware Fou", true, 10'000},
  };
  if (auto rare = std::find_if(queries.begin(), queries.end(),
                               [](const Query& q) { return q.kind == "exact-rare"; });
      rare->text.empty()) {
    std::printf("no rare word in the corpus: no exact-rare row\n");
    queries.erase(rare);
  }
  if (!only.empty()) {
    std::erase_if(queries, [&](const Query& q) { return q.kind != only; });
    if (queries.empty()) die("unknown QUERY " + only);
  }

  // Latency table: one row per query kind, one column pair per index.
  std::map<std::string, std::vector<Timing>> table;
  std::vector<double> open_ms;
  for (const BenchIndex& bench : indexes) {
    AppHandle app = AppHandle::create("com.folioscan.bench");
    auto state = make_state(work / "state", schema.fields, bench.index, root_text);
    app.manage(state);
    open_ms.push_back(reader_open_ms(*bench.index, std::min(reps, 10)));
    for (const Query& query : queries) {
      table[query.kind].push_back(time_query(app, *state, root_text, query, reps));
    }
    app.shutdown();
  }

  std::printf("\nsearch_job latency, ms (p50 / p95 over %d runs; hits in brackets)\n", reps);
  std::printf("%-12s", "segments");
  for (const BenchIndex& bench : indexes) {
    std::printf(" %24s",
                fmt::format("{}{}", bench.segments, bench.label == "run" ? " (run)" : "").c_str());
  }
  std::printf("\n%-12s", "open reader");
  for (double ms : open_ms) std::printf(" %24s", fmt::format("{:.2f}", ms).c_str());
  std::printf("\n");
  for (const Query& query : queries) {
    std::printf("%-12s", query.kind.c_str());
    for (const Timing& t : table[query.kind]) {
      std::printf(" %24s", fmt::format("{:.2f} / {:.2f} [{}]", t.p50, t.p95, t.hits).c_str());
    }
    std::printf("\n");
  }
  std::printf("queries:");
  for (const Query& query : queries) {
    std::printf(" %s=\"%s\"", query.kind.c_str(), query.text.c_str());
  }
  std::printf("\n");

  bool printed_header = false;
  for (const Query& query : queries) {
    if (!query.exact) continue;
    if (!printed_header) {
      std::printf("\nexact mode (limit 10000) vs grep -rlF over the same files, median ms\n");
      printed_header = true;
    }
    const auto [files, grep_ms] = grep_files(docs, query.text, std::min(reps, 10));
    const Timing& last = table[query.kind].back();
    std::printf(
        "%-12s search_job %8.2f ms [%zu hits]   grep %8.2f ms [%zu files]   ratio %.2fx"
        " (goal <= 2x; on %zu segments)\n",
        query.kind.c_str(), last.p50, last.hits, grep_ms, files, last.p50 / grep_ms,
        indexes.back().segments);
  }

  if (!std::getenv("KEEP")) fs::remove_all(work);
  return 0;
}
