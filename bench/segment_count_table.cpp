// segment_count_table: what the application's never-merge indexing costs as segments pile up.
// It indexes a real corpus the way an indexing run does (the six-field application schema, one
// document per text piece of at most 1 MiB, each file's delete by path before its pieces, a commit
// after 16 files or 4 MiB of text, one worker thread, 32 MiB, NoMergePolicy). When the run has
// made about 10, 100, 300 and 1,000 segments it measures reader opening, keyword-mode and
// exact-mode search, a 16-file re-index commit and the files on disk; then it builds the same
// documents into one segment and measures that. A last run repeats the largest build under
// LogMergePolicy and reports the segments it ends with and the time its merges took.
//
// The corpus is a peer-bench folder: passages.tsv (id TAB text) and passages-docs.tsv (first id
// TAB last id TAB path), whose passages joined make a file's text. The corpus is indexed again
// under a new root folder as often as the largest target needs.
//
//   segment_count_table [CORPUS_DIR [WORK_DIR]]     (/tmp/h8/bench, a fresh temporary folder)
//   SEGMENT_TARGETS=10,100,300,1000   REPS=5 (timed passes per query)   SKIP_LOG_MERGE=1
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/vantrel_error.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/merge_policy.h"
#include "engine/query/boolean_query.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/term_query.h"
#include "engine/reader/index_reader.h"
#include "engine/schema/schema.h"
#include "engine/schema/test_schemas.h"
#include "engine/snippet/snippet_generator.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Prints the message with the program's prefix and exits with status 1. std::exit destroys no
// local objects, so a temporary work folder made by main stays on disk.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "segment_count_table: %s\n", message.c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> result, const char* what) {
  // Any failed engine call ends the whole run, printing the label and the error's display text.
  // There is no retry and no partial table.
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
  return std::move(*result);
}

double ms_since(Clock::time_point start) {
  // Returns milliseconds as a double, read from the monotonic clock, so changes to the wall clock
  // do not affect the timings.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The application's schema (the engine tests' copy: the benchmark stays below the application).
struct AppFields {
  // These plain field ids go straight to the engine calls. They must match the field order
  // app_schema builds, because nothing here looks them up by name.
  Field file_name = 0, file_path = 1, root = 2, has_quote = 3, file_stamp = 4, body = 5;
};

using vantrel::testing::app_schema;

// ---- corpus ----------------------------------------------------------------------------------

struct CorpusFile {
  std::string rel_path;
  std::string text;
};

// Reads every passage into a vector indexed by its id. Then each file is built by joining its id
// range with newlines and trimming the outer whitespace.
std::vector<CorpusFile> load_corpus(const fs::path& dir) {
  std::vector<std::string> passages;
  {
    std::ifstream in(dir / "passages.tsv", std::ios::binary);
    if (!in) die("cannot read " + (dir / "passages.tsv").string());
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      // A header line or a non-numeric id parses as 0, and the next check drops it. Ids above
      // 100,000,000 are dropped too, which caps how far the vector can grow.
      const size_t id = std::strtoull(line.c_str(), nullptr, 10);
      if (id == 0 || id > 100'000'000) continue;
      // Ids may arrive in any order and with gaps. resize fills the gaps with empty strings, so a
      // file whose range covers a missing id gets an empty line there.
      if (passages.size() < id + 1) passages.resize(id + 1);
      passages[id] = line.substr(tab + 1);
    }
  }
  std::vector<CorpusFile> files;
  std::ifstream in(dir / "passages-docs.tsv", std::ios::binary);
  if (!in) die("cannot read " + (dir / "passages-docs.tsv").string());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    size_t first = 0, last = 0;
    std::string path;
    // The path is the rest of the line after the two numbers and the whitespace that follows them,
    // so paths with spaces are kept whole. A line without both numbers and a path is skipped.
    if (!(fields >> first >> last) || !std::getline(fields >> std::ws, path)) continue;
    // A range that starts at 0, runs backwards or reaches past the highest passage id read is
    // skipped, not read out of bounds.
    if (first == 0 || last < first || last >= passages.size()) continue;
    CorpusFile file{path, {}};
    for (size_t id = first; id <= last; ++id) {
      if (!file.text.empty()) file.text += '\n';
      file.text += passages[id];
    }
    const size_t begin = file.text.find_first_not_of(" \t\r\n");
    // A file whose joined text is only whitespace is dropped. If every file is dropped, the run
    // stops at the check below.
    if (begin == std::string::npos) continue;
    file.text = file.text.substr(begin, file.text.find_last_not_of(" \t\r\n") - begin + 1);
    files.push_back(std::move(file));
  }
  if (files.empty()) die("no documents in " + dir.string());
  return files;
}

// File i of the endless stream: the corpus again under a new root folder for every pass.
struct StreamFile {
  std::string path, root, name, stamp;
  // Points into a string owned by the corpus vector, so the corpus must stay alive and unchanged
  // while a StreamFile is in use.
  const std::string* text;
};

StreamFile stream_file(const std::vector<CorpusFile>& corpus, size_t i) {
  // Example: with 500 corpus files, i = 1203 gives pass 2 and corpus file 203, placed under the
  // root ending in 2. Files from different passes have different paths, so deleting by path never
  // removes another pass's documents.
  const size_t pass = i / corpus.size();
  const CorpusFile& file = corpus[i % corpus.size()];
  StreamFile out;
  out.root = fmt::format("/home/user/library{}", pass);
  out.path = out.root + "/" + file.rel_path;
  out.name = fs::path(file.rel_path).filename().string();
  // The stamp is built from the stream position, the text size and the root, so every stream
  // position gets its own stamp value.
  out.stamp = fmt::format("1700000000 {} {} {}", i, file.text.size(), out.root);
  out.text = &file.text;
  return out;
}

// ---- indexing the application's way ----------------------------------------------------------

constexpr size_t kPieceBytes = 1'048'576;
// Consecutive pieces of a long file share up to this many bytes of text.
constexpr size_t kPieceOverlap = 4096;
constexpr uint64_t kCommitAfterFiles = 15;         // the 16th pending file commits
constexpr uint64_t kCommitAfterBytes = 4'194'303;  // 4 MiB of pending text commits

bool is_boundary(const std::string& text, size_t at) {
  // True at the end of the text or at any byte that is not a UTF-8 continuation byte (10xxxxxx). A
  // cut made here never splits a multi-byte character.
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void add_piece(IndexWriter& writer, const AppFields& f, const StreamFile& file,
               std::string_view piece) {
  VantrelDocument doc;
  doc.add_text(f.file_name, file.name);
  doc.add_text(f.file_path, file.path);
  doc.add_text(f.body, std::string(piece));
  doc.add_text(f.root, file.root);
  // The has_quote field is added, with the value "1", only when this piece contains a double
  // quote. Other pieces of the same file may not have it.
  if (piece.find('"') != std::string_view::npos) doc.add_text(f.has_quote, "1");
  // The path and the stamp are stored as one text value, joined by a NUL byte.
  doc.add_text(f.file_stamp, file.path + std::string(1, '\0') + file.stamp);
  check(add_document_to_writer(writer, std::move(doc)), "add");
}

// Delete by path, then the pieces; returns the byte total of the pieces.
uint64_t index_file(IndexWriter& writer, const AppFields& f, const StreamFile& file) {
  // Deleting first means that re-indexing a path replaces its earlier documents when committed,
  // instead of adding copies.
  delete_documents_by_term(writer, Term::from_field_text(f.file_path, file.path));
  const std::string& text = *file.text;
  const size_t n = text.size();
  // Text of at most exactly 1 MiB becomes one document, and the byte count returned equals its
  // size.
  if (n <= kPieceBytes) {
    add_piece(writer, f, file, text);
    return n;
  }
  // Example with 2,621,440 ASCII bytes: the pieces are [0, 1,048,576), [1,044,480, 2,093,056) and
  // [2,088,960, 2,621,440). The total returned is 2,629,632, because both overlaps are counted
  // twice, and this total feeds the commit cadence.
  uint64_t total = 0;
  size_t start = 0;
  for (;;) {
    size_t end = start + kPieceBytes;
    if (end >= n) {
      end = n;
    } else {
      size_t back = end;
      while (back > start && !is_boundary(text, back)) --back;
      // If no boundary lies after start, the end is walked forward instead, which makes the piece
      // slightly longer than 1 MiB.
      if (back > start) {
        end = back;
      } else {
        while (end < n && !is_boundary(text, end)) ++end;
      }
    }
    add_piece(writer, f, file, std::string_view(text).substr(start, end - start));
    total += end - start;
    if (end >= n) break;
    // The next piece starts 4096 bytes before this end and then moves forward to a boundary. If
    // that start would not pass the current one, the next piece starts at end, so the loop always
    // advances.
    size_t next = end >= kPieceOverlap ? end - kPieceOverlap : 0;
    if (next <= start) {
      next = end;
    } else {
      while (next < end && !is_boundary(text, next)) ++next;
    }
    start = next;
  }
  return total;
}

// The pending counters of an indexing run's per-file pass.
struct Cadence {
  uint64_t files = 0, bytes = 0;
  // Example: 15 pending files do not trigger a commit, but the 16th does. Bytes trigger one once
  // pending pieces exceed 4,194,303, that is, reach 4 MiB. Whichever limit is hit first commits.
  bool due() const { return files > kCommitAfterFiles || bytes > kCommitAfterBytes; }
};

// ---- measuring -------------------------------------------------------------------------------

struct Percentiles {
  double p50 = 0, p95 = 0;
};

// Sorts a copy and picks by index. With 5 values, p50 is v[2] and p95 is v[4]; with 50 values,
// they are v[25] and v[47]. An empty list gives zeros.
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// Runs the text through the body field's analyzer, so query words match what indexing produced.
// Empty tokens are dropped.
std::vector<std::string> words_of(Analyzer& analyzer, const std::string& text) {
  std::vector<std::string> words;
  auto stream = analyzer.token_stream(text);
  while (const Token* token = stream->next_token()) {
    if (!token->text.empty()) words.push_back(token->text);
  }
  return words;
}

// Uses only Should clauses, so a document matches if its root equals any one of the listed
// folders.
std::unique_ptr<Query> folder_filter(const AppFields& f, const std::vector<std::string>& roots) {
  std::vector<BooleanQuery::Clause> clauses;
  for (const std::string& root : roots) {
    clauses.emplace_back(
        ClauseKind::Should,
        std::make_unique<TermQuery>(Term::from_field_text(f.root, root), RecordOption::Basic));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

// The keyword-mode query shape: every word must be within one edit (or a prefix) of a word of the
// body or of the file name, inside the selected folders.
std::unique_ptr<Query> keyword_query(const AppFields& f, const std::vector<std::string>& words,
                                     const std::vector<std::string>& roots) {
  // Each word adds one Must clause, so a document must match every word in at least one of the two
  // fields.
  std::vector<BooleanQuery::Clause> clauses;
  for (const std::string& word : words) {
    std::vector<BooleanQuery::Clause> either;
    either.emplace_back(
        ClauseKind::Should,
        std::make_unique<FuzzyTermQuery>(Term::from_field_text(f.body, word), 1, true, true));
    either.emplace_back(
        ClauseKind::Should,
        std::make_unique<FuzzyTermQuery>(Term::from_field_text(f.file_name, word), 1, true, true));
    clauses.emplace_back(ClauseKind::Must, std::make_unique<BooleanQuery>(std::move(either)));
  }
  std::vector<BooleanQuery::Clause> outer;
  // The word conjunction and the folder filter are both Must clauses, so nothing outside the
  // listed roots is counted, however well it scores.
  outer.emplace_back(ClauseKind::Must, std::make_unique<BooleanQuery>(std::move(clauses)));
  outer.emplace_back(ClauseKind::Must, folder_filter(f, roots));
  return std::make_unique<BooleanQuery>(std::move(outer));
}

// The exact-mode candidate query: each word in the body or the file name, inside the folders.
std::unique_ptr<Query> exact_query(const AppFields& f, const std::vector<std::string>& words,
                                   const std::vector<std::string>& roots) {
  std::vector<BooleanQuery::Clause> clauses;
  for (const std::string& word : words) {
    std::vector<BooleanQuery::Clause> either;
    either.emplace_back(
        ClauseKind::Should,
        std::make_unique<TermQuery>(Term::from_field_text(f.body, word), RecordOption::Basic));
    either.emplace_back(
        ClauseKind::Should,
        std::make_unique<TermQuery>(Term::from_field_text(f.file_name, word), RecordOption::Basic));
    clauses.emplace_back(ClauseKind::Must, std::make_unique<BooleanQuery>(std::move(either)));
  }
  // Unlike keyword_query, the folder filter sits beside the word clauses in the same conjunction,
  // not in an outer one.
  clauses.emplace_back(ClauseKind::Must, folder_filter(f, roots));
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

// The keyword search's collection: drive each segment's scorer over every match, keep the best
// `n` live documents.
size_t search_keywords(const Searcher& searcher, const Query& query, size_t n) {
  // Builds one weight for the whole query, then one scorer per segment, walking the segments in
  // the searcher's order.
  auto weight = check(query.weight(ScoringMode::enabled(searcher)), "weight");
  // heap.front() is the lowest kept score. A new score replaces it only when strictly higher, so a
  // tie with the lowest score keeps the earlier document.
  std::vector<Score> heap;  // min-heap of scores
  const auto readers = searcher.segment_readers();
  for (const auto& reader : readers) {
    auto scorer = check(weight->scorer(*reader, 1.0f), "scorer");
    for (DocId doc = scorer->doc(); doc != DOCSET_END; doc = scorer->advance()) {
      const Score score = scorer->score();
      // score != score is true only for NaN, so NaN scores are skipped, as are deleted documents.
      if (score != score || reader->is_deleted(doc)) continue;
      if (heap.size() < n) {
        heap.push_back(score);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      } else if (score > heap.front()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>());
        heap.back() = score;
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    }
  }
  // Only the number of kept scores is returned, at most n. That is enough for the timing and for
  // the hit check in measure_reads.
  return heap.size();
}

// Exact mode: the candidates' stored texts are checked for the needle; up to `limit` hits.
size_t search_exact(const Searcher& searcher, const Query& query, const AppFields& f,
                    const std::string& needle, size_t limit) {
  auto weight = check(query.weight(ScoringMode::enabled(searcher)), "weight");
  size_t hits = 0;
  const auto readers = searcher.segment_readers();
  // The loop index is the segment ordinal that DocAddress needs for fetch_document, which is why
  // readers are walked by index.
  for (uint32_t ord = 0; ord < readers.size() && hits < limit; ++ord) {
    auto scorer = check(weight->scorer(*readers[ord], 1.0f), "scorer");
    for (DocId doc = scorer->doc(); doc != DOCSET_END && hits < limit; doc = scorer->advance()) {
      if (readers[ord]->is_deleted(doc)) continue;
      // The stored document of every live candidate is fetched, so this mode's cost grows with the
      // number of candidates, not only with the hits.
      const VantrelDocument stored = check(searcher.fetch_document(DocAddress{ord, doc}), "fetch");
      const OwnedValue* body = stored.get_first(f.body);
      if (body != nullptr && body->as_str() != nullptr &&
          body->as_str()->find(needle) != std::string::npos) {
        ++hits;
      }
    }
  }
  return hits;
}

// Each text is timed as its own search and goes through the analyzer before the query is built.
const std::vector<std::string> kOneWord = {"license",  "copyright", "database", "function",
                                           "package",  "server",    "index",    "table",
                                           "warranty", "software"};
const std::vector<std::string> kThreeWords = {
    "gnu general public",        "free software foundation", "database server configuration",
    "debian package maintainer", "linear regression model",  "permission to copy",
    "index scan table",          "without any warranty",     "source code distribution",
    "shared memory buffers"};
const std::vector<std::string> kOneLetter = {"a", "x", "r", "c", "e"};
const std::vector<std::string> kExact = {
    "general public license", "free software", "shared buffers",
    "without warranty",       "data frame",    "copyright notice"};

struct Row {
  std::string label;
  size_t segments = 0;
  uint64_t docs = 0;
  double first_reader_ms = 0;  // the first open: every segment opened and parsed
  double reader_ms = 0;        // later opens, served by the process's segment reader cache
  Percentiles one_word, three_words, one_letter, exact;
  double commit16_ms = 0;
  size_t files_on_disk = 0;
  uint64_t bytes_on_disk = 0;
  std::string note;
};

// Counts only regular files directly in the folder, not in subfolders, and sums their sizes in
// bytes.
void count_files(const fs::path& dir, Row& row) {
  row.files_on_disk = 0;
  row.bytes_on_disk = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++row.files_on_disk;
    row.bytes_on_disk += entry.file_size();
  }
}

struct Bench {
  std::vector<CorpusFile> corpus;
  AppFields f;
  // The schema is built once per Bench and shared by every index and every analyzer lookup.
  SchemaPtr schema = app_schema();
  int reps = 5;
  std::vector<Row> rows;
};

// Reader opening and the searches, on the index as it stands.
void measure_reads(Bench& b, const Index& index, size_t num_files, Row& row) {
  std::vector<double> open_times;
  // Pass 0 is kept apart as first_reader_ms. Passes 1 to reps give the median reopen time, so reps
  // + 1 readers are built in all.
  for (int pass = 0; pass <= b.reps; ++pass) {
    const auto start = Clock::now();
    IndexReader reader = check(build_index_reader(index), "reader");
    const double ms = ms_since(start);
    if (pass > 0) open_times.push_back(ms);
    if (pass == 0) row.first_reader_ms = ms;
  }
  row.reader_ms = percentiles(open_times).p50;

  // A fresh reader, built after the timing loop, serves all the searches, so the segment count and
  // document total come from the same view the searches use.
  IndexReader reader = check(build_index_reader(index), "reader");
  const auto searcher = reader.searcher();
  row.segments = searcher->segment_readers().size();
  row.docs = 0;
  for (const auto& segment : searcher->segment_readers()) row.docs += segment->num_docs();

  std::vector<std::string> roots;
  // Adds one root per corpus pass that the indexed files reach. With 500 corpus files and 1,203
  // indexed, passes 0, 1 and 2 give three roots.
  for (size_t pass = 0; pass * b.corpus.size() < num_files; ++pass) {
    roots.push_back(fmt::format("/home/user/library{}", pass));
  }
  auto analyzer = check(analyzer_for_field(*b.schema, index.tokenizers(), b.f.body), "analyzer");
  // sink adds up the hit counts so the search results are used. If no search finds anything, the
  // row gets a note.
  size_t sink = 0;
  // Each timing covers analysis, query building and the search. Pass 0 of each text is a warm-up
  // and is not recorded.
  auto time_keyword = [&](const std::vector<std::string>& texts) {
    std::vector<double> timings;
    for (int pass = 0; pass <= b.reps; ++pass) {
      for (const std::string& text : texts) {
        const auto start = Clock::now();
        auto query = keyword_query(b.f, words_of(*analyzer, text), roots);
        sink += search_keywords(*searcher, *query, 80);
        if (pass > 0) timings.push_back(ms_since(start));
      }
    }
    return percentiles(std::move(timings));
  };
  row.one_word = time_keyword(kOneWord);
  row.three_words = time_keyword(kThreeWords);
  row.one_letter = time_keyword(kOneLetter);
  std::vector<double> exact_timings;
  for (int pass = 0; pass <= b.reps; ++pass) {
    for (const std::string& needle : kExact) {
      const auto start = Clock::now();
      auto query = exact_query(b.f, words_of(*analyzer, needle), roots);
      sink += search_exact(*searcher, *query, b.f, needle, 80);
      if (pass > 0) exact_timings.push_back(ms_since(start));
    }
  }
  row.exact = percentiles(std::move(exact_timings));
  if (sink == 0) row.note += "no hits; ";
}

// Files of the indexed range re-indexed by the 16-file commits: small ones, spread out, the same
// for every index of one size.
std::vector<size_t> reindex_files(const Bench& b, size_t num_files, int rep) {
  // Example: 1,000 files and rep 1 give stride 62 and candidates 7, 69, 131 and so on. Files over
  // 64 KiB and repeats are skipped, so fewer than 16 may come back when small files are scarce.
  std::vector<size_t> picked;
  const size_t stride = std::max<size_t>(1, num_files / 16);
  for (size_t k = 0; picked.size() < 16 && k < num_files; ++k) {
    // The choice depends only on num_files and rep, so a never-merge row and the one-segment row
    // of the same size re-index the same files. The k / 16 term shifts positions once k reaches 16
    // after skips.
    const size_t i = (k * stride + static_cast<size_t>(rep) * 7 + k / 16) % num_files;
    // i is a stream position, so its corpus file is found modulo the corpus size, as in
    // stream_file.
    if (b.corpus[i % b.corpus.size()].text.size() > 65'536) continue;
    if (std::find(picked.begin(), picked.end(), i) != picked.end()) continue;
    picked.push_back(i);
  }
  return picked;
}

// Median time of three commits of 16 changed files (16 deletes by path, their pieces, commit).
double measure_commit16(Bench& b, IndexWriter& writer, size_t num_files) {
  std::vector<double> timings;
  for (int rep = 0; rep < 3; ++rep) {
    const std::vector<size_t> files = reindex_files(b, num_files, rep);
    const auto start = Clock::now();
    // Each chosen file is deleted by path and added again under the same stream position, so its
    // path and root stay the same.
    for (size_t i : files) index_file(writer, b.f, stream_file(b.corpus, i));
    check(commit_index_writer(writer), "commit");
    timings.push_back(ms_since(start));
  }
  // With three timings, the median is the middle one after sorting.
  return percentiles(std::move(timings)).p50;
}

void clear_folder(const fs::path& dir) {
  // Removes any earlier contents, so each build starts from an empty folder.
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// The same documents in one segment: one thread, a budget no flush reaches, one commit.
void one_segment_row(Bench& b, const fs::path& dir, size_t num_files, size_t target) {
  clear_folder(dir);
  Row row;
  row.label = fmt::format("1 (same docs as {})", target);
  Index index = check(create_index_in_dir(dir, b.schema), "create index");
  {
    // size_t{3} << 30 is 3,221,225,472 bytes. The shift is done in size_t so it does not overflow
    // int.
    IndexWriter writer = check(create_index_writer(index, 1, size_t{3} << 30), "writer");
    set_merge_policy(writer, std::make_shared<NoMergePolicy>());
    for (size_t i = 0; i < num_files; ++i) index_file(writer, b.f, stream_file(b.corpus, i));
    check(commit_index_writer(writer), "commit");
    // The writer is moved into wait_merging_threads, which ends it. Only after that is the index
    // read and a second writer created.
    if (auto done = wait_merging_threads(std::move(writer)); !done) die(done.error());
  }
  count_files(dir, row);
  measure_reads(b, index, num_files, row);
  {
    IndexWriter writer =
        check(create_index_writer(index, kIndexWriterThreads, kIndexWriterMemoryBudget), "writer");
    set_merge_policy(writer, std::make_shared<NoMergePolicy>());
    row.commit16_ms = measure_commit16(b, writer, num_files);
    if (auto done = wait_merging_threads(std::move(writer)); !done) die(done.error());
  }
  b.rows.push_back(std::move(row));
  // The one-segment copy is deleted once its row is recorded; only its numbers are kept.
  fs::remove_all(dir);
}

// The application's run until each target number of segments; measures at each.
void never_merge_run(Bench& b, const fs::path& work, const std::vector<size_t>& targets) {
  const fs::path dir = work / "never-merge";
  clear_folder(dir);
  Index index = check(create_index_in_dir(dir, b.schema), "create index");
  IndexWriter writer =
      check(create_index_writer(index, kIndexWriterThreads, kIndexWriterMemoryBudget), "writer");
  set_merge_policy(writer, std::make_shared<NoMergePolicy>());
  // segments counts commits, one per commit, instead of reading the index. Each Row's segments
  // value is read from the searcher instead.
  size_t segments = 0, next_file = 0;
  Cadence pending;
  std::vector<double> run_commits;
  // main sorts the targets, so each target continues the same index and stream from where the
  // previous one stopped.
  for (size_t target : targets) {
    const auto run_start = Clock::now();
    // The loop exits only right after a commit, so no indexed file is still pending when measuring
    // starts.
    while (segments < target) {
      const StreamFile file = stream_file(b.corpus, next_file++);
      pending.bytes += index_file(writer, b.f, file);
      ++pending.files;
      if (pending.due()) {
        const auto start = Clock::now();
        check(commit_index_writer(writer), "commit");
        run_commits.push_back(ms_since(start));
        ++segments;
        pending = {};
      }
    }
    // Taken before measuring, so it covers only the indexing and commits since the previous
    // target.
    const double run_ms = ms_since(run_start);
    Row row;
    row.label = fmt::format("{} (never merge)", target);
    count_files(dir, row);
    measure_reads(b, index, next_file, row);
    row.commit16_ms = measure_commit16(b, writer, next_file);
    // measure_commit16 commits three times, and each of those commits counts as one more segment
    // toward the next target.
    segments += 3;
    // The median of up to the 20 latest commit times of the whole run, which can include commits
    // made for earlier targets.
    const size_t tail = std::min<size_t>(run_commits.size(), 20);
    const Percentiles last =
        percentiles(std::vector<double>(run_commits.end() - tail, run_commits.end()));
    // The note must begin with the file count, because main reads that number back with strtoull.
    row.note += fmt::format(
        "{} files; run's last commits p50 {:.1f} ms; indexing since the previous size {:.1f} s",
        next_file, last.p50, run_ms / 1000.0);
    b.rows.push_back(std::move(row));
    std::fprintf(stderr, "measured %zu segments (%zu files)\n", target, next_file);
    // The one-segment copy is built from stream positions 0 to next_file - 1, the same files this
    // index was built from.
    one_segment_row(b, work / "one-segment", next_file, target);
    std::fprintf(stderr, "measured one segment for %zu\n", target);
  }
  if (auto done = wait_merging_threads(std::move(writer)); !done) die(done.error());
  fs::remove_all(dir);
}

// The same run under LogMergePolicy; merge time is what finishing the writer waits for.
void log_merge_run(Bench& b, const fs::path& work, size_t target, size_t num_files) {
  const fs::path dir = work / "log-merge";
  clear_folder(dir);
  Index index = check(create_index_in_dir(dir, b.schema), "create index");
  size_t commits = 0;
  double finish_ms = 0;
  // The run time covers indexing, commits and the final wait for merges.
  const auto run_start = Clock::now();
  {
    IndexWriter writer =
        check(create_index_writer(index, kIndexWriterThreads, kIndexWriterMemoryBudget), "writer");
    set_merge_policy(writer, std::make_shared<LogMergePolicy>());
    Cadence pending;
    for (size_t i = 0; i < num_files; ++i) {
      pending.bytes += index_file(writer, b.f, stream_file(b.corpus, i));
      ++pending.files;
      if (pending.due()) {
        check(commit_index_writer(writer), "commit");
        ++commits;
        pending = {};
      }
    }
    // The time from the last commit until wait_merging_threads returns is reported as the cost of
    // merging.
    const auto finish_start = Clock::now();
    if (auto done = wait_merging_threads(std::move(writer)); !done) die(done.error());
    finish_ms = ms_since(finish_start);
  }
  const double run_ms = ms_since(run_start);
  Row row;
  row.label = fmt::format("{} (LogMergePolicy)", target);
  count_files(dir, row);
  measure_reads(b, index, num_files, row);
  {
    IndexWriter writer =
        check(create_index_writer(index, kIndexWriterThreads, kIndexWriterMemoryBudget), "writer");
    set_merge_policy(writer, std::make_shared<LogMergePolicy>());
    row.commit16_ms = measure_commit16(b, writer, num_files);
    if (auto done = wait_merging_threads(std::move(writer)); !done) die(done.error());
  }
  row.note = fmt::format("{} commits; run {:.1f} s; finishing the writer (merges) {:.1f} ms",
                         commits, run_ms / 1000.0, finish_ms);
  // If the segment count read back is not below the number of commits, the note records that no
  // merge reduced it.
  if (row.segments >= commits) row.note += "; merging not yet wired (no segment was merged)";
  b.rows.push_back(std::move(row));
  fs::remove_all(dir);
}

void print_table(const Bench& b) {
  std::printf(
      "\n| segments | live docs | first reader ms | reader ms | 1 word p50/p95 ms | 3 words "
      "p50/p95 ms | 1 letter "
      "p50/p95 ms | exact p50/p95 ms | commit16 ms | files | MB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : b.rows) {
    // MB is decimal: bytes divided by 1,000,000.
    std::printf(
        "| %s: %zu | %llu | %.2f | %.2f | %.2f / %.2f | %.2f / %.2f | %.1f / %.1f | %.2f / %.2f | "
        "%.1f "
        "| %zu | %.1f |\n",
        r.label.c_str(), r.segments, static_cast<unsigned long long>(r.docs), r.first_reader_ms,
        r.reader_ms, r.one_word.p50, r.one_word.p95, r.three_words.p50, r.three_words.p95,
        r.one_letter.p50, r.one_letter.p95, r.exact.p50, r.exact.p95, r.commit16_ms,
        r.files_on_disk, r.bytes_on_disk / 1e6);
  }
  std::printf("\n");
  // Notes are printed after the table, one line for each row that has one.
  for (const Row& r : b.rows) {
    if (!r.note.empty()) std::printf("%s: %s\n", r.label.c_str(), r.note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are used only when arguments are missing. A given work folder is created if needed
  // and must be empty.
  const fs::path corpus_dir = argc > 1 ? argv[1] : "/tmp/h8/bench";
  fs::path work;
  bool own_work = false;
  if (argc > 2) {
    work = argv[2];
    fs::create_directories(work);
    // Subfolders of the work folder are cleared and removed during the run, so a folder that
    // already has contents is refused.
    if (!fs::is_empty(work)) die(work.string() + " is not empty");
  } else {
    std::string pattern = (fs::temp_directory_path() / "segment-count-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name of the created
    // folder.
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    work = pattern;
    // Only a folder the program created itself is removed at the end.
    own_work = true;
  }
  std::vector<size_t> targets = {10, 100, 300, 1000};
  if (const char* env = std::getenv("SEGMENT_TARGETS")) {
    targets.clear();
    std::istringstream list(env);
    for (std::string item; std::getline(list, item, ',');) {
      // Items that are not numbers, or fall outside 1 to 99,999, are dropped. After sorting, the
      // last target is the largest, and a repeated target is measured again on the same index.
      const size_t value = std::strtoull(item.c_str(), nullptr, 10);
      if (value > 0 && value < 100'000) targets.push_back(value);
    }
    std::sort(targets.begin(), targets.end());
    if (targets.empty()) die("SEGMENT_TARGETS names no target");
  }

  Bench b;
  // A non-numeric REPS parses as 0 and is raised to 1; values above 100 are lowered to 100.
  if (const char* env = std::getenv("REPS")) b.reps = std::clamp(std::atoi(env), 1, 100);
  b.corpus = load_corpus(corpus_dir);
  uint64_t text_bytes = 0;
  for (const CorpusFile& file : b.corpus) text_bytes += file.text.size();
  std::printf("corpus: %zu files, %.1f MB of text; targets", b.corpus.size(), text_bytes / 1e6);
  for (size_t t : targets) std::printf(" %zu", t);
  std::printf("\n");

  never_merge_run(b, work, targets);
  // Only the variable's presence is checked, so any value, even 0, skips the merge run.
  if (std::getenv("SKIP_LOG_MERGE") == nullptr) {
    // As many files as the never-merge run needed for its largest target.
    size_t files = 0;
    // Rows are filtered by label. The last never-merge row belongs to the largest target, and its
    // note begins with the number of files indexed.
    for (const Row& r : b.rows) {
      if (r.label.find("never merge") == std::string::npos) continue;
      files = std::strtoull(r.note.c_str(), nullptr, 10);
    }
    // log_merge_run uses targets.back() only in its label; the file count decides how much is
    // indexed.
    log_merge_run(b, work, targets.back(), files);
  }
  print_table(b);
  if (own_work) fs::remove_all(work);
  return 0;
}
