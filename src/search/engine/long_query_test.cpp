// Long queries (a page of text pasted into the search box): a search made stale while its weight
// and scorers are built stops at the clause where it went stale, the collapsed query of repeated
// words answers exactly what one clause per typed word answers, and one-letter words (whose
// clauses accept every term) answer exactly what the walk over the term dictionary answers.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/fst/levenshtein_automaton.h"
#include "engine/query/boolean_query.h"
#include "engine/query/counting_query_test_support.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/term_query.h"
#include "src/search/engine/exact_search.h"
#include "src/search/engine/keyword_ranking.h"
#include "src/search/engine/query_language.h"
#include "src/search/engine/search_job.h"
#include "src/search/engine/search_test_index.h"

namespace folioscan {
namespace {

using test_support::PieceDoc;
using test_support::SearchTestIndex;
using vantrel::testing::BuildCounts;
using vantrel::testing::CountingQuery;

constexpr int kSegments = 6;
constexpr int kClauses = 30;

// Six segments of four files under /cases; every text holds "lease".
class LongQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int s = 0; s < kSegments; ++s) {
      std::vector<PieceDoc> docs;
      for (int d = 0; d < 4; ++d) {
        const std::string name = "/cases/s" + std::to_string(s) + "d" + std::to_string(d) + ".txt";
        docs.push_back({name, "the lease of the farm, signed and sealed", {"/cases"}});
      }
      index.commit(docs);
    }
    searcher = index.searcher();
    ASSERT_TRUE(searcher);
  }

  // A long query as the front end shapes it: `kClauses` required counted clauses (each "lease"
  // in the text or the name), and the folder filter.
  std::unique_ptr<vantrel::Query> counted_query() {
    const IndexFields& f = index.fields();
    std::vector<vantrel::BooleanQuery::Clause> words;
    for (int i = 0; i < kClauses; ++i) {
      std::vector<vantrel::BooleanQuery::Clause> either;
      either.emplace_back(vantrel::ClauseKind::Should, term(f.body, "lease"));
      either.emplace_back(vantrel::ClauseKind::Should, term(f.file_name, "lease"));
      words.emplace_back(vantrel::ClauseKind::Must,
                         std::make_unique<CountingQuery>(
                             std::make_unique<vantrel::BooleanQuery>(std::move(either)), counts));
    }
    std::vector<vantrel::BooleanQuery::Clause> top;
    top.emplace_back(vantrel::ClauseKind::Must,
                     std::make_unique<vantrel::BooleanQuery>(std::move(words)));
    const std::vector<std::string> folders{"/cases"};
    top.emplace_back(vantrel::ClauseKind::Must, folder_filter_query(f.root, folders));
    return std::make_unique<vantrel::BooleanQuery>(std::move(top));
  }

  static std::unique_ptr<vantrel::Query> term(vantrel::Field field, const std::string& text) {
    return std::make_unique<vantrel::TermQuery>(vantrel::term_from_field_text(field, text),
                                                vantrel::RecordOption::Basic);
  }

  SearchTestIndex index;
  std::shared_ptr<const vantrel::Searcher> searcher;
  BuildCounts counts;
  const SharedCounter counter = std::make_shared<std::atomic<uint64_t>>(7);
  const uint64_t start = 7;
};

TEST_F(LongQueryTest, MovedWhileTheWeightIsBuiltStopsAtThatClause) {
  auto query = counted_query();
  const StaleSearchCheck check(*counter, start);
  for (const Scoring scoring : {Scoring::Enabled, Scoring::Disabled}) {
    counts = BuildCounts{};
    counter->store(start);
    counts.on_call = [&] {
      if (counts.weights == 5) counter->fetch_add(1);
    };
    auto weight = build_search_weight(*query, *searcher, check, scoring);
    ASSERT_TRUE(weight) << weight.error();
    EXPECT_EQ(*weight, nullptr);
    EXPECT_EQ(counts.weights, 5);
  }
}

TEST_F(LongQueryTest, MovedWhileScorersAreBuiltEndsTheSearchAtThatClause) {
  auto query = counted_query();
  const StaleSearchCheck check(*counter, start);
  // The counter moves while the 10th clause's scorer of the second segment is built.
  const int moved_at = kClauses + 10;
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "keyword");
    counts = BuildCounts{};
    counter->store(start);
    auto weight =
        build_search_weight(*query, *searcher, check, exact ? Scoring::Disabled : Scoring::Enabled);
    ASSERT_TRUE(weight) << weight.error();
    ASSERT_NE(*weight, nullptr);

    // Fresh, every clause of every segment is built and every file found.
    counts = BuildCounts{};
    if (exact) {
      auto hits = search_exact(*searcher, **weight, index.fields(), "lease", 100, counter, start);
      ASSERT_TRUE(hits) << hits.error();
      EXPECT_EQ(hits->size(), 4u * kSegments);
    } else {
      auto found = search_keywords(searcher->segment_readers(), **weight, 100, *counter, start);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->size(), 4u * kSegments);
    }
    EXPECT_EQ(counts.scorers, kClauses * kSegments);

    counts = BuildCounts{};
    counts.on_call = [&] {
      if (counts.scorers == moved_at) counter->fetch_add(1);
    };
    if (exact) {
      auto hits = search_exact(*searcher, **weight, index.fields(), "lease", 100, counter, start);
      ASSERT_TRUE(hits) << hits.error();
      EXPECT_TRUE(hits->empty());
    } else {
      auto found = search_keywords(searcher->segment_readers(), **weight, 100, *counter, start);
      ASSERT_TRUE(found) << found.error();
      EXPECT_TRUE(found->empty());
    }
    // No clause after the one that saw the move: neither the rest of that segment's nor any
    // later segment's.
    EXPECT_EQ(counts.scorers, moved_at);
  }
}

// The keyword candidates of `query`, up to 1,000.
std::vector<ScoredDoc> ranked(const vantrel::Query& query, const vantrel::Searcher& searcher) {
  std::atomic<uint64_t> counter{0};
  const StaleSearchCheck check(counter, 0);
  auto weight = build_search_weight(query, searcher, check);
  EXPECT_TRUE(weight && *weight);
  if (!weight || !*weight) return {};
  auto found = search_keywords(searcher.segment_readers(), **weight, 1000, counter, 0);
  EXPECT_TRUE(found) << found.error();
  return found ? *found : std::vector<ScoredDoc>{};
}

// Keyword candidates of the query `typed` built with repeated words kept or collapsed.
std::vector<ScoredDoc> keyword_candidates(const SearchTestIndex& index,
                                          const vantrel::Searcher& searcher,
                                          const std::string& typed, RepeatedWords repeated,
                                          std::string* debug) {
  const std::vector<std::string> folders{"/cases"};
  auto query = build_keyword_query(*index.index(), index.fields(), parse_query_phrases(typed),
                                   folders, repeated);
  EXPECT_TRUE(query) << query.error();
  if (!query) return {};
  *debug = (*query)->debug();
  return ranked(**query, searcher);
}

// The same candidates in the same order, scores to the bit.
void expect_same_candidates(const std::vector<ScoredDoc>& want, const std::vector<ScoredDoc>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(want[i].score), std::bit_cast<uint32_t>(got[i].score)) << i;
    EXPECT_EQ(want[i].segment_ord, got[i].segment_ord) << i;
    EXPECT_EQ(want[i].doc_id, got[i].doc_id) << i;
  }
}

std::vector<std::string> exact_paths(const SearchTestIndex& index,
                                     const vantrel::Searcher& searcher, const std::string& needle,
                                     RepeatedWords repeated, size_t* clauses) {
  const std::vector<std::string> folders{"/cases"};
  auto query = build_exact_query(*index.index(), index.fields(), needle, folders, repeated);
  EXPECT_TRUE(query) << query.error();
  if (!query) return {};
  *clauses = dynamic_cast<const vantrel::BooleanQuery&>(**query).subqueries().size();
  const SharedCounter counter = std::make_shared<std::atomic<uint64_t>>(0);
  const StaleSearchCheck check(*counter, 0);
  auto weight = build_search_weight(**query, searcher, check, Scoring::Disabled);
  EXPECT_TRUE(weight && *weight);
  if (!weight || !*weight) return {};
  auto hits = search_exact(searcher, **weight, index.fields(), needle, 1000, counter, 0);
  EXPECT_TRUE(hits) << hits.error();
  std::vector<std::string> out;
  if (hits) {
    for (const SearchHit& hit : *hits) out.push_back(hit.file_path + " " + hit.snippet);
  }
  return out;
}

std::string repeated(const std::string& word, int times, const std::string& between = " ") {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i > 0 ? between : "") + word;
  return out;
}

TEST(RepeatedWords, CollapsedQueriesAnswerExactlyWhatOneClausePerWordAnswers) {
  SearchTestIndex index;
  // Words in texts and in names (a word in both scores 2 per clause), texts with a double quote
  // (their quote clause scores a fraction), over three segments.
  index.commit({{"/cases/lease.txt", "lease agreement of the farm", {"/cases"}},
                {"/cases/a.txt", "a lease, a \"quoted\" lease", {"/cases"}},
                {"/cases/b.txt", "agreement agreement agreement", {"/cases"}}});
  index.commit({{"/cases/agreement.md", "the leasing agreement ends", {"/cases"}},
                {"/cases/c.txt", "\"lease\" said the agreement", {"/cases"}}});
  index.commit({{"/cases/d.txt", "leases and agreements, a farm and a lease", {"/cases"}},
                {"/other/e.txt", "lease agreement", {"/other"}}});
  auto searcher = index.searcher();
  ASSERT_TRUE(searcher);

  struct Case {
    std::string typed;
    bool collapses;  // whether the collapsed query differs from the plain one
  };
  const Case keyword_cases[] = {
      {"lease lease", true},
      {"lease agreement lease agreement lease", true},
      {repeated("lease", 2000), true},
      {repeated("lease", 300) + " agreement " + repeated("a", 40) + " farm", true},
      {"\"lease\" lease \"lease\"", true},
      {"lease agreement", false},
      {"zzz lease zzz", true},
      // A literal quote adds a fractional score: the repeats stay.
      {R"(lease lease \" agreement)", false},
      // One-letter words become one clause counted for all of them.
      {"a f l", true},
      {"lease a agreement b a", true},
      {"a", false},
      {"lease a", false},
      {R"(a b \")", false},
  };
  for (const Case& c : keyword_cases) {
    SCOPED_TRACE(c.typed.substr(0, 80));
    std::string kept_debug, collapsed_debug;
    const auto kept =
        keyword_candidates(index, *searcher, c.typed, RepeatedWords::Kept, &kept_debug);
    const auto collapsed =
        keyword_candidates(index, *searcher, c.typed, RepeatedWords::Collapsed, &collapsed_debug);
    EXPECT_EQ(kept_debug != collapsed_debug, c.collapses);
    expect_same_candidates(kept, collapsed);
  }
  // The 2,000 words find every document with a lease-like word, each scored as 2,000 clauses
  // (4,000 where the name holds the word too) plus its folder's term score.
  std::string debug;
  const auto many = keyword_candidates(index, *searcher, repeated("lease", 2000),
                                       RepeatedWords::Collapsed, &debug);
  ASSERT_EQ(many.size(), 5u);
  EXPECT_GE(many[0].score, 4000.0f);
  EXPECT_LT(many[0].score, 4001.0f);
  for (size_t i = 1; i < many.size(); ++i) {
    EXPECT_GE(many[i].score, 2000.0f);
    EXPECT_LT(many[i].score, 2001.0f);
  }

  const std::string exact_cases[] = {
      "the " + repeated("lease", 50) + " of", repeated("a", 10000),
      "a lease, a \"quoted\" lease",          "and a lease",
      "agreement agreement agreement",
  };
  for (const std::string& needle : exact_cases) {
    SCOPED_TRACE(needle.substr(0, 80));
    size_t kept_clauses = 0, collapsed_clauses = 0;
    const auto kept = exact_paths(index, *searcher, needle, RepeatedWords::Kept, &kept_clauses);
    const auto collapsed =
        exact_paths(index, *searcher, needle, RepeatedWords::Collapsed, &collapsed_clauses);
    EXPECT_EQ(kept, collapsed);
    EXPECT_LE(collapsed_clauses, kept_clauses);
  }
  size_t clauses = 0;
  EXPECT_EQ(exact_paths(index, *searcher, "a lease, a \"quoted\" lease", RepeatedWords::Collapsed,
                        &clauses),
            std::vector<std::string>{"/cases/a.txt <mark>a lease, a \"quoted\" lease</mark>"});
  // The inner "lease", "a" and "quoted" (the first "a" and the last "lease" touch the ends), and
  // the folder filter.
  EXPECT_EQ(clauses, 4u);
}

// The fuzzy clause of keyword mode answered by the walk over the term dictionary and every
// posting, whatever the word: the reference for the clauses that accept every term.
class WalkingFuzzyQuery final : public vantrel::Query {
 public:
  WalkingFuzzyQuery(vantrel::Field field, std::string word)
      : field_(field), word_(std::move(word)) {}
  std::unique_ptr<vantrel::Query> clone_boxed() const override {
    return std::make_unique<WalkingFuzzyQuery>(field_, word_);
  }
  std::string debug() const override { return "WalkingFuzzyQuery"; }
  vantrel::Result<std::unique_ptr<vantrel::Weight>> weight(
      const vantrel::ScoringMode&) const override {
    return std::unique_ptr<vantrel::Weight>(std::make_unique<vantrel::AutomatonWeight>(
        field_, vantrel::LevenshteinBuilderCache::get(1, true).build_prefix_dfa(word_),
        std::nullopt));
  }
  void visit_terms(const vantrel::TermVisitor&) const override {}

 private:
  vantrel::Field field_;
  std::string word_;
};

// The keyword query of `words` in its plain shape, every fuzzy clause walking the dictionary.
std::unique_ptr<vantrel::Query> walking_keyword_query(const IndexFields& f,
                                                      const std::vector<std::string>& words,
                                                      const std::vector<std::string>& folders) {
  std::vector<vantrel::BooleanQuery::Clause> clauses;
  for (const std::string& word : words) {
    std::vector<vantrel::BooleanQuery::Clause> either;
    either.emplace_back(vantrel::ClauseKind::Should,
                        std::make_unique<WalkingFuzzyQuery>(f.body, word));
    either.emplace_back(vantrel::ClauseKind::Should,
                        std::make_unique<WalkingFuzzyQuery>(f.file_name, word));
    clauses.emplace_back(vantrel::ClauseKind::Must,
                         std::make_unique<vantrel::BooleanQuery>(std::move(either)));
  }
  std::vector<vantrel::BooleanQuery::Clause> top;
  top.emplace_back(vantrel::ClauseKind::Must,
                   std::make_unique<vantrel::BooleanQuery>(std::move(clauses)));
  top.emplace_back(vantrel::ClauseKind::Must, folder_filter_query(f.root, folders));
  return std::make_unique<vantrel::BooleanQuery>(std::move(top));
}

// One-letter words (one edit from the empty start of any word) match every document with a word
// in its text or its name: kept as one clause each or collapsed into one, they rank exactly as
// the walk over the dictionary ranks, on segments with deleted documents, empty texts, texts
// and names without a word (punctuation, a word too long to index) and documents elsewhere.
TEST(OneLetterWords, RankExactlyAsTheDictionaryWalk) {
  SearchTestIndex index;
  const std::string too_long(60, 'q');
  index.commit({{"/cases/lease.txt", "a lease of the farm", {"/cases"}},
                {"/cases/---", "", {"/cases"}},
                {"/cases/-.md", "!!! --- ...", {"/cases"}},
                {"/cases/---.", too_long, {"/cases"}},
                {"/cases/日本.txt", "語 日本 ß", {"/cases"}},
                {"/other/b.txt", "b c", {"/other"}}});
  index.commit({{"/cases/c.txt", "c", {"/cases"}},
                {"/cases/()", "", {"/cases"}},
                {"/cases/e.txt", "x y z", {"/cases"}},
                {"/cases/f.txt", too_long + " farm", {"/cases"}}},
               {"/cases/lease.txt"});
  index.commit({{"/cases/g.md", "the agreement, signed", {"/cases"}},
                {"/cases/...", "", {"/cases"}},
                {"/cases/h.txt", "h", {"/cases"}}},
               {"/cases/e.txt"});
  auto searcher = index.searcher();
  ASSERT_TRUE(searcher);
  const std::vector<std::string> folders{"/cases"};

  // Documents with a word in the text or the name, and how many of the two hold one.
  const std::map<std::string, int> with_words = {{"/cases/-.md", 1},  {"/cases/日本.txt", 2},
                                                 {"/cases/c.txt", 2}, {"/cases/f.txt", 2},
                                                 {"/cases/g.md", 2},  {"/cases/h.txt", 2}};
  const std::vector<std::vector<std::string>> queries = {
      {"a"}, {"q"}, {"a", "b", "a"}, {"日", "ß", "7", "z"}, {"a", "farm", "b"}};
  for (const std::vector<std::string>& words : queries) {
    std::string typed;
    for (const std::string& word : words) typed += word + " ";
    SCOPED_TRACE(typed);
    std::string debug;
    const auto kept = keyword_candidates(index, *searcher, typed, RepeatedWords::Kept, &debug);
    const auto collapsed =
        keyword_candidates(index, *searcher, typed, RepeatedWords::Collapsed, &debug);
    const auto walked = ranked(*walking_keyword_query(index.fields(), words, folders), *searcher);
    expect_same_candidates(walked, kept);
    expect_same_candidates(walked, collapsed);

    // Against the texts: every one-letter word adds 1 per field holding a word.
    if (words.back() == "b") continue;  // "farm" narrows the candidates
    std::map<std::string, int> found, expected;
    for (const auto& [path, fields] : with_words) {
      expected[path] = fields * static_cast<int>(words.size());
    }
    for (const ScoredDoc& c : walked) {
      auto doc = searcher->fetch_document({c.segment_ord, c.doc_id});
      ASSERT_TRUE(doc);
      const std::string* path = doc->get_first(index.fields().file_path)->as_str();
      ASSERT_NE(path, nullptr);
      // The folder filter adds its term's score, a fraction here.
      found[*path] = static_cast<int>(std::floor(c.score));
    }
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace folioscan
