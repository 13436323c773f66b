// Long queries (a page of text pasted into the search box): a search made stale while its weight
// and scorers are built stops at the clause where it went stale.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/query/boolean_query.h"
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

// Counts the weights and scorers built for the wrapped clause; `on_call` runs at each (the test
// moves the search counter from there, as a newer search or a cancel does meanwhile).
struct BuildCounts {
  int weights = 0;
  int scorers = 0;
  std::function<void()> on_call = [] {};
};

class CountingWeight final : public vantrel::Weight {
 public:
  CountingWeight(std::unique_ptr<vantrel::Weight> inner, BuildCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  vantrel::Result<std::unique_ptr<vantrel::Scorer>> scorer(const vantrel::SegmentReader& reader,
                                                           vantrel::Score boost) const override {
    ++counts_.scorers;
    counts_.on_call();
    return inner_->scorer(reader, boost);
  }
  vantrel::Result<vantrel::Explanation> explain(const vantrel::SegmentReader& reader,
                                                vantrel::DocId doc) const override {
    return inner_->explain(reader, doc);
  }

 private:
  std::unique_ptr<vantrel::Weight> inner_;
  BuildCounts& counts_;
};

class CountingQuery final : public vantrel::Query {
 public:
  CountingQuery(std::unique_ptr<vantrel::Query> inner, BuildCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  std::unique_ptr<vantrel::Query> clone_boxed() const override {
    return std::make_unique<CountingQuery>(inner_->clone_boxed(), counts_);
  }
  std::string debug() const override { return inner_->debug(); }
  vantrel::Result<std::unique_ptr<vantrel::Weight>> weight(
      const vantrel::ScoringMode& mode) const override {
    ++counts_.weights;
    counts_.on_call();
    auto inner = inner_->weight(mode);
    if (!inner) return vantrel::Error(std::move(inner.error()));
    return std::unique_ptr<vantrel::Weight>(
        std::make_unique<CountingWeight>(std::move(*inner), counts_));
  }
  void visit_terms(const vantrel::TermVisitor& visitor) const override {
    inner_->visit_terms(visitor);
  }

 private:
  std::unique_ptr<vantrel::Query> inner_;
  BuildCounts& counts_;
};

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

}  // namespace
}  // namespace folioscan
