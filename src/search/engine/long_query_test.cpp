// Long queries (a page of text pasted into the search box): a search made stale while its weight
// and scorers are built stops at the clause where it went stale, and the collapsed query of
// repeated words answers exactly what one clause per typed word answers.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "engine/query/boolean_query.h"
#include "engine/query/counting_query_test_support.h"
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
  std::atomic<uint64_t> counter{0};
  const StaleSearchCheck check(counter, 0);
  auto weight = build_search_weight(**query, searcher, check);
  EXPECT_TRUE(weight && *weight);
  if (!weight || !*weight) return {};
  auto found = search_keywords(searcher.segment_readers(), **weight, 1000, counter, 0);
  EXPECT_TRUE(found) << found.error();
  return found ? *found : std::vector<ScoredDoc>{};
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
  };
  for (const Case& c : keyword_cases) {
    SCOPED_TRACE(c.typed.substr(0, 80));
    std::string kept_debug, collapsed_debug;
    const auto kept =
        keyword_candidates(index, *searcher, c.typed, RepeatedWords::Kept, &kept_debug);
    const auto collapsed =
        keyword_candidates(index, *searcher, c.typed, RepeatedWords::Collapsed, &collapsed_debug);
    EXPECT_EQ(kept_debug != collapsed_debug, c.collapses);
    ASSERT_EQ(kept.size(), collapsed.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(kept[i].score), std::bit_cast<uint32_t>(collapsed[i].score))
          << i;
      EXPECT_EQ(kept[i].segment_ord, collapsed[i].segment_ord) << i;
      EXPECT_EQ(kept[i].doc_id, collapsed[i].doc_id) << i;
    }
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

}  // namespace
}  // namespace folioscan
