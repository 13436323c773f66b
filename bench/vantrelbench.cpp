// vantrelbench: the engine side of the peer comparison. It indexes a passage file the way the
// application indexes (one writer thread, 32 MiB, no merges, one commit), then times OR and AND
// top-10 keyword queries on one searcher, a fuzzy query, snippets, and OR queries with a fresh
// reader each, as the application searches. The last line is the tab-separated RESULT line the
// peer runner collects.
//
//   vantrelbench [PASSAGES [QUERIES [INDEX_PATH]]]   (passages.tsv queries.txt vantrel.idx)
//   PEER_REPS=5   timed passes after one warm-up pass
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/core/vantrel_error.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "engine/query/boolean_query.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/term_query.h"
#include "engine/reader/index_reader.h"
#include "engine/schema/schema.h"
#include "engine/snippet/snippet_generator.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// Prints the message to stderr, prefixed with the program name, and exits with status 1; every
// failure path in this file ends here.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vantrelbench: %s\n", message.c_str());
  std::exit(1);
}

// Unwraps a Result or dies with `what` and the error's display text, so callers can use the value
// directly.
template <class T>
T check(Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
  return std::move(*result);
}

void check(const Result<void>& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // A trailing carriage return is dropped, so files with CRLF line endings yield the same
    // passages and queries.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// An existing folder is replaced only when it is empty or holds an index.
void prepare_index_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // The existence and type checks report errors through `ec` instead of throwing.
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    if (!fs::is_directory(folder, ec)) die(folder.string() + " exists and is not a folder");
    const bool empty = fs::is_empty(folder, ec);
    if (!empty && !fs::exists(folder / "meta.json", ec)) {
      die(folder.string() + " is neither empty nor an index; refusing to replace it");
    }
    // Removes the folder's contents but keeps the folder itself; these calls are the throwing
    // forms.
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  } else {
    fs::create_directories(folder);
  }
}

struct Hit {
  Score score;
  DocAddress address;
};
// Orders the heap so that its top is the weakest hit: the lowest score and, among equal scores,
// the largest address. Evicting the top therefore keeps higher scores and, on ties, smaller
// addresses.
struct WorseFirst {
  bool operator()(const Hit& a, const Hit& b) const {
    if (a.score != b.score) return a.score > b.score;
    return a.address < b.address;
  }
};

// The best `k` documents of `query`, best first.
std::vector<Hit> top_k(const Searcher& searcher, const Query& query, size_t k) {
  // The weight is built once and reused for every segment.
  auto weight = check(query.weight(ScoringMode::enabled(searcher)), "weight");
  std::priority_queue<Hit, std::vector<Hit>, WorseFirst> heap;
  // While fewer than k hits are held, the lowest possible threshold prunes nothing.
  Score threshold = std::numeric_limits<Score>::lowest();
  const auto readers = searcher.segment_readers();
  for (uint32_t ord = 0; ord < readers.size(); ++ord) {
    // Each offered document is pushed, and the weakest is dropped once the heap holds more than k.
    // Once the heap is full, the k-th best score becomes the threshold returned to
    // for_each_pruning, and it carries over to later segments. Example: with k = 10, the threshold
    // is the tenth best score seen so far.
    check(weight->for_each_pruning(threshold, *readers[ord],
                                   [&](DocId doc, Score score) {
                                     heap.push(Hit{score, DocAddress{ord, doc}});
                                     if (heap.size() > k) heap.pop();
                                     if (heap.size() == k) threshold = heap.top().score;
                                     return threshold;
                                   }),
          "search");
  }
  std::vector<Hit> hits;
  while (!heap.empty()) {
    hits.push_back(heap.top());
    heap.pop();
  }
  // The heap pops the weakest first, so reversing gives best first, with tied scores in ascending
  // address order.
  std::reverse(hits.begin(), hits.end());
  return hits;
}

// Turns query text into a BooleanQuery with one TermQuery per analysed token, all of the same
// clause kind. A repeated token gives a repeated clause, and text with no tokens gives a query
// with no clauses.
struct QueryBuilder {
  std::unique_ptr<Analyzer> analyzer;
  Field body;

  std::unique_ptr<Query> build(const std::string& text, ClauseKind kind) {
    std::vector<BooleanQuery::Clause> clauses;
    auto stream = analyzer->token_stream(text);
    while (const Token* token = stream->next_token()) {
      clauses.emplace_back(kind, std::make_unique<TermQuery>(Term::from_field_text(body, token->text),
                                                             RecordOption::WithFreqs));
    }
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
};

struct Summary {
  double p50 = 0, p90 = 0, max = 0;
};

// A query's figure is the median of its timed passes; over the queries' sorted figures p50 is
// [n/2], p90 [9n/10] and max the last.
Summary summarize(std::vector<std::vector<double>> per_query) {
  std::vector<double> figures;
  for (auto& timings : per_query) {
    if (timings.empty()) continue;
    std::sort(timings.begin(), timings.end());
    // A query's median pass; with 5 timed passes this is sorted index 2, and with an even count it
    // is the upper middle.
    figures.push_back(timings[timings.size() / 2]);
  }
  if (figures.empty()) return {};
  std::sort(figures.begin(), figures.end());
  const size_t n = figures.size();
  // Example: with 20 queries, p50 is figures[10], p90 is figures[18] and max is figures[19].
  return {figures[n / 2], figures[std::min(n - 1, 9 * n / 10)], figures.back()};
}

// Pass 0 warms up and is not recorded; passes 1 to reps each run every query once in file order
// and record milliseconds, so each query gets reps timings.
Summary run_queries(const std::vector<std::string>& queries, int reps,
                    const std::function<void(const std::string&)>& one) {
  std::vector<std::vector<double>> timings(queries.size());
  for (int pass = 0; pass <= reps; ++pass) {
    for (size_t i = 0; i < queries.size(); ++i) {
      const auto start = Clock::now();
      one(queries[i]);
      if (pass > 0) timings[i].push_back(seconds_since(start) * 1000.0);
    }
  }
  return summarize(std::move(timings));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string passages_path = argc > 1 ? argv[1] : "passages.tsv";
  const std::string queries_path = argc > 2 ? argv[2] : "queries.txt";
  const std::filesystem::path index_path = argc > 3 ? argv[3] : "vantrel.idx";
  int reps = 5;
  // A PEER_REPS value below 1, or one that is not a number (atoi gives 0), becomes 1.
  if (const char* env = std::getenv("PEER_REPS")) reps = std::max(1, std::atoi(env));

  // Passages are read before the clock starts.
  std::vector<std::string> passages;
  size_t text_bytes = 0;
  for (std::string& line : read_lines(passages_path)) {
    // A passage is the text after the last tab of its line, or the whole line if there is none;
    // "12\tsome text" gives "some text". Only the kept text counts toward text_bytes.
    const size_t tab = line.rfind('\t');
    std::string text = tab == std::string::npos ? std::move(line) : line.substr(tab + 1);
    text_bytes += text.size();
    passages.push_back(std::move(text));
  }
  std::vector<std::string> queries;
  for (std::string& line : read_lines(queries_path)) {
    // Blank query lines are skipped.
    if (!line.empty()) queries.push_back(std::move(line));
  }
  // A refusal exits here, before the index is created.
  prepare_index_folder(index_path);

  SchemaBuilder builder;
  TextOptions body_options;
  // The body field is indexed with frequencies and positions using the "default" tokenizer and is
  // stored so that snippets can fetch it; it is not a fast field.
  body_options.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body_options.stored = true;
  body_options.fast = FastFieldTextOptions::is_enabled(false);
  body_options.coerce = false;
  const Field body = builder.add_text_field("body", std::move(body_options));
  SchemaPtr schema = std::move(builder).build();

  // The index time covers creation, adding every document, the commit and waiting for merge
  // threads, but not reading the input files.
  const auto index_start = Clock::now();
  Index index = check(create_index_in_dir(index_path, schema), "create index");
  {
    IndexWriter writer = check(
        create_index_writer(index, kIndexWriterThreads, kIndexWriterMemoryBudget), "writer");
    // With merging disabled, the segment count printed below is what the writer produced up to the
    // commit.
    set_merge_policy(writer, std::make_shared<NoMergePolicy>());
    for (std::string& text : passages) {
      VantrelDocument document;
      document.add_text(body, std::move(text));
      check(add_document_to_writer(writer, std::move(document)), "add");
    }
    check(commit_index_writer(writer), "commit");
    // wait_merging_threads consumes the writer, and its error goes straight to die rather than
    // through check.
    if (auto finished = wait_merging_threads(std::move(writer)); !finished) die(finished.error());
  }
  const double index_seconds = seconds_since(index_start);
  // The passage texts were moved into documents; clearing and shrinking releases the vector's own
  // storage before searching begins.
  passages.clear();
  passages.shrink_to_fit();

  IndexReader reader = check(build_index_reader(index), "reader");
  const auto searcher = reader.searcher();
  uint64_t index_bytes = 0;
  // The on-disk size sums only regular files directly inside the index folder, not the contents of
  // subfolders.
  for (const auto& entry : std::filesystem::directory_iterator(index_path)) {
    if (entry.is_regular_file()) index_bytes += entry.file_size();
  }
  const uint64_t num_docs = check(searcher->total_num_docs(), "count");
  std::printf("index: %llu docs, %.1f MB text, %.3f s, %.1f MB/s, %zu segments, %.1f MB on disk\n",
              static_cast<unsigned long long>(num_docs), text_bytes / 1e6, index_seconds, text_bytes / 1e6 / index_seconds,
              searcher->segment_readers().size(), index_bytes / 1e6);

  // Queries are analysed with the analyzer the schema gives the body field, so query terms take
  // the same form as indexed terms.
  QueryBuilder query_builder{
      check(analyzer_for_field(*schema, index.tokenizers(), body), "analyzer"), body};
  // The hit counts are summed so that the results are used; a total of zero is reported as "(no
  // hits)".
  size_t sink = 0;
  const Summary or_summary = run_queries(queries, reps, [&](const std::string& text) {
    sink += top_k(*searcher, *query_builder.build(text, ClauseKind::Should), 10).size();
  });
  std::printf("OR  top-10: median %.3f ms, p90 %.3f ms, max %.3f ms\n", or_summary.p50,
              or_summary.p90, or_summary.max);
  const Summary and_summary = run_queries(queries, reps, [&](const std::string& text) {
    sink += top_k(*searcher, *query_builder.build(text, ClauseKind::Must), 10).size();
  });
  std::printf("AND top-10: median %.3f ms, p90 %.3f ms, max %.3f ms\n", and_summary.p50,
              and_summary.p90, and_summary.max);

  {
    // A single fixed query, not the query file; each pass, including pass 0, is recorded.
    const FuzzyTermQuery fuzzy(Term::from_field_text(body, "licence"), 1, true, true);
    std::vector<double> timings;
    size_t hits = 0;
    for (int pass = 0; pass <= reps; ++pass) {
      const auto start = Clock::now();
      hits = top_k(*searcher, fuzzy, 10).size();
      timings.push_back(seconds_since(start) * 1000.0);
    }
    // Pass 0 is reported apart as the first figure, and the median comes from the sorted remaining
    // passes. Example: with reps 5 there are 6 timings, and index 1 + 5 / 2 = 3 is the middle of
    // entries 1 to 5.
    const double first = timings.front();
    std::sort(timings.begin() + 1, timings.end());
    std::printf("fuzzy \"licence\" (distance 1, prefix) top-10: first %.3f ms, median %.3f ms, "
                "%zu hits\n",
                first, timings[1 + (timings.size() - 1) / 2], hits);
  }

  if (!queries.empty()) {
    const auto start = Clock::now();
    // One timing covers building the OR query for the first query line, its top 25, and fetching
    // and snippeting each hit.
    auto query = query_builder.build(queries.front(), ClauseKind::Should);
    const auto hits = top_k(*searcher, *query, 25);
    std::vector<Term> terms;
    // Collects every term in the query; the bool passed to the visitor is ignored.
    query->visit_terms([&](const Term& term, bool) { terms.push_back(term); });
    // The generator is built from those terms with a callback that gives the searcher's document
    // frequency for a term, and is then limited to 240 characters.
    auto generator = check(
        collect_snippet_terms(*schema, index.tokenizers(), terms,
                              [&](const Term& term) { return searcher->doc_freq(term); }, body),
        "snippet terms");
    generator.set_max_num_chars(240);
    size_t snippet_bytes = 0;
    for (const Hit& hit : hits) {
      const VantrelDocument document = check(searcher->fetch_document(hit.address), "fetch");
      snippet_bytes += generator.snippet_from_document(document).to_html().size();
    }
    std::printf("top-25 + 25 snippets (240) of \"%s\": %.3f ms, %zu bytes of HTML\n",
                queries.front().c_str(), seconds_since(start) * 1000.0, snippet_bytes);
  }

  {
    // A new IndexReader is built for every query run, so the figure includes opening the reader;
    // only the median is printed.
    const Summary fresh = run_queries(queries, reps, [&](const std::string& text) {
      IndexReader fresh_reader = check(build_index_reader(index), "reader");
      sink += top_k(*fresh_reader.searcher(), *query_builder.build(text, ClauseKind::Should), 10)
                  .size();
    });
    std::printf("OR  top-10 with a fresh reader per query: median %.3f ms\n", fresh.p50);
  }
  if (sink == 0) std::printf("(no hits)\n");

  const Version& version = library_version();
  // The tab-separated line carries the library version, the document count, the text bytes, the
  // index seconds, and then the median, p90 and max of the OR and of the AND queries.
  std::printf("RESULT\tvantrel %u.%u.%u\t%llu\t%zu\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\n",
              version.major, version.minor, version.patch,
              static_cast<unsigned long long>(num_docs), text_bytes, index_seconds,
              or_summary.p50, or_summary.p90, or_summary.max, and_summary.p50, and_summary.p90,
              and_summary.max);
  return 0;
}
