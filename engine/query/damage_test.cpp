// Each byte of a small segment's term dictionary, postings and field norms flipped in turn: each
// query kind either answers or reports an error, and never reads outside the files (the
// sanitizer build runs this too).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/query/boolean_query.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/query_test_support.h"
#include "engine/query/term_query.h"

namespace vantrel {
namespace {

// Returns the first directory entry with the extension, or an empty path when there is none, which
// the test asserts against.
std::filesystem::path file_with_extension(const std::filesystem::path& dir,
                                          const std::string& ext) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ext) return entry.path();
  }
  return {};
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes exactly as written, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Truncating replaces the whole file, so the damaged copy has the original's size.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the scored, pruned and counting traversals of every query kind; the outcome does not
// matter, only that it ends.
void run_all(const SearcherView& searcher) {
  std::vector<std::unique_ptr<Query>> queries;
  queries.push_back(
      std::make_unique<TermQuery>(Term::from_field_text(0, "w"), RecordOption::WithFreqs));
  std::vector<BooleanQuery::Clause> clauses;
  // The same term as the first query, cloned so that both own their own copy.
  clauses.emplace_back(ClauseKind::Should, queries[0]->clone_boxed());
  clauses.emplace_back(
      ClauseKind::Should,
      std::make_unique<TermQuery>(Term::from_field_text(0, "v"), RecordOption::WithFreqs));
  clauses.emplace_back(
      ClauseKind::MustNot,
      std::make_unique<TermQuery>(Term::from_field_text(0, "u"), RecordOption::Basic));
  queries.push_back(std::make_unique<BooleanQuery>(std::move(clauses)));
  queries.push_back(std::make_unique<FuzzyTermQuery>(Term::from_field_text(0, "w"), 1, true, true));
  for (const auto& query : queries) {
    (void)query->count(searcher);
    auto weight = query->weight(ScoringMode::enabled(searcher));
    // A weight that fails on damaged data is acceptable; its traversals are skipped.
    if (!weight) continue;
    for (const auto& reader : searcher.segment_readers()) {
      (void)(*weight)->for_each_scored(*reader, [](DocId, Score) {});
      (void)(*weight)->for_each_pruning(0.0f, *reader, [](DocId, Score s) { return s; });
    }
  }
}

TEST(QueryDamageTest, EveryFlippedByteErrsOrAnswers) {
  testing::TestIndex ix;
  std::vector<std::pair<std::string, std::string>> docs;
  for (int d = 0; d < 140; ++d) {
    // Three body patterns rotate, so "w", "v" and "u" have different postings.
    std::string body = d % 3 == 0 ? "w v" : d % 3 == 1 ? "w w u" : "v";
    if (d == 5) {
      // Document 5 gets 300 extra "w", giving one high term frequency.
      for (int i = 0; i < 300; ++i) body += " w";
    }
    docs.emplace_back(body, "");
  }
  ix.add_segment(docs);
  ASSERT_FALSE(ix.handles.empty());
  // The undamaged index must run first, so failures below come from the damage.
  run_all(ix.searcher);
  for (const std::string ext : {".term", ".idx", ".fieldnorm"}) {
    const auto path = file_with_extension(ix.dir.path(), ext);
    ASSERT_FALSE(path.empty()) << ext;
    const std::string original = read_file(path);
    for (size_t i = 0; i < original.size(); ++i) {
      std::string damaged = original;
      // XOR with a nonzero mask changes every byte it touches.
      damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
      write_file(path, damaged);
      auto reader = open_segment_reader(ix.handles[0]);
      // A reader that fails to open counts as a reported error.
      if (!reader) continue;
      // A fresh searcher holds only the damaged segment.
      testing::SegmentsSearcher searcher(ix.schema);
      searcher.add(*reader);
      run_all(searcher);
    }
    // Restored before the next extension, so only one byte is damaged at a time.
    write_file(path, original);
  }
}

}  // namespace
}  // namespace vantrel
