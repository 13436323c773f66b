/*
 * Tests BM25 constants and scores against exact float bit patterns, as well as the explanation
 * tree. They also check a term query's debug text and visited terms. On a two-segment index built
 * in `SetUp`, every term's scores are compared bit for bit with the brute-force reference from
 * `TestIndex`, and counts and explanations are checked as well. Further tests cover disabled
 * scoring, the shape of unscored callbacks, error messages and an empty searcher. The segment
 * order in `SetUp` defines the segment ordinal of each `DocAddress`.
 */
#include "engine/query/term_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/query/bm25.h"
#include "engine/query/query_test_support.h"

namespace vantrel {
namespace {

using testing::bits;
using testing::TestIndex;

TEST(Bm25Test, GoldenWeightAndScore) {
  // N = 10, n = 1, 100 tokens over 10 documents; fieldnorm id 5, term frequency 2.
  const Bm25Weight weight = Bm25Weight::for_term(1, 10, 10.0f);
  // Bit patterns, not near-equality, so that any change in the order of float operations shows up.
  EXPECT_EQ(bits(weight.idf_explanation().value()), 0x3FFF07F4u);
  EXPECT_EQ(bits(weight.weight()), 0x408C4460u);
  EXPECT_EQ(weight.cache()[5], 0.75f);
  EXPECT_EQ(bits(weight.score(5, 2)), 0x404C065Du);
  // The boost scales the score, not the constants of the explanation.
  const Bm25Weight twice = weight.boosted(2.0f);
  // Boosting multiplies the final score exactly; the doubled value is expected bit for bit.
  EXPECT_EQ(twice.score(5, 2), 2.0f * weight.score(5, 2));
  const Explanation explanation = twice.explain(5, 2);
  EXPECT_EQ(explanation.description(), "TermQuery, product of...");
  EXPECT_EQ(explanation.value(), twice.score(5, 2));
  ASSERT_EQ(explanation.details().size(), 3u);
  EXPECT_EQ(explanation.details()[0].description(), "(K1+1)");
  EXPECT_EQ(explanation.details()[0].value(), 2.2f);
  EXPECT_EQ(explanation.details()[1].description(),
            "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_EQ(explanation.details()[1].details().size(), 2u);
  EXPECT_EQ(explanation.details()[1].details()[0].description(),
            "n, number of docs containing this term");
  // The second leaf of the idf node carries N, the 10 documents passed to `for_term`.
  EXPECT_EQ(explanation.details()[1].details()[1].value(), 10.0f);
  const Explanation& tf = explanation.details()[2];
  EXPECT_EQ(tf.description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  std::vector<std::pair<std::string, float>> leaves;
  for (const auto& leaf : tf.details()) leaves.emplace_back(leaf.description(), leaf.value());
  EXPECT_EQ(leaves, (std::vector<std::pair<std::string, float>>{
                        {"freq, occurrences of term within document", 2.0f},
                        {"k1, term saturation parameter", 1.2f},
                        {"b, length normalization parameter", 0.75f},
                        {"dl, length of field", 5.0f},
                        {"avgdl, average length of field", 10.0f}}));
}

TEST(Bm25Test, EdgeStatistics) {
  // Absent term: idf = ln(1 + (N + 0.5) / 0.5). Empty index: ln 2 and a NaN average.
  EXPECT_EQ(Bm25Weight::for_term(0, 10, 1.0f).idf_explanation().value(),
            std::log(10.5f / 0.5f + 1.0f));
  // `0.0f / 0.0f` stands for an empty index's average, NaN, and the idf still comes out as ln 2.
  const Bm25Weight empty = Bm25Weight::for_term(0, 0, 0.0f / 0.0f);
  EXPECT_EQ(empty.idf_explanation().value(), std::log(2.0f));
  EXPECT_TRUE(std::isnan(empty.average_fieldnorm()));
  // Without scoring a single occurrence at fieldnorm id 1 scores exactly 1.
  const Bm25Weight none = Bm25Weight::without_scoring();
  EXPECT_EQ(none.weight(), 2.2f);
  EXPECT_EQ(none.idf_explanation().description(), "<no score>");
  // With weight 2.2, a score of 1 for tf 1 means 1 / (1 + norm) × 2.2 = 1, so norm is 1.2 at
  // fieldnorm id 1.
  EXPECT_EQ(none.score(1, 1), 1.0f);
}

TEST(TermQueryTest, DebugTextsAndVisitedTerms) {
  TermQuery query(Term::from_field_text(0, "a"), RecordOption::WithFreqs);
  EXPECT_EQ(query.debug(), "TermQuery(Term(field=0, type=Str, \"a\"))");
  EXPECT_EQ(query.clone_boxed()->debug(), query.debug());
  std::vector<std::pair<std::string, bool>> seen;
  query.visit_terms(
      [&](const Term& t, bool positions) { seen.emplace_back(t.debug(), positions); });
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, bool>>{{"Term(field=0, type=Str, \"a\")", false}}));
  EXPECT_EQ((DocAddress{1, 7}).debug(), "DocAddress { segment_ord: 1, doc_id: 7 }");
}

class TermQueryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Body matches: "a" hits segment 0 documents 0 and 1 and segment 1 documents 0 and 2, four in
    // all. Empty texts add no field value but still count as documents, so N is 7 and the body
    // holds 15 tokens.
    ix.add_segment({{"a b c", "x"}, {"a a d", "x y"}, {"b", ""}, {"", "y"}});
    ix.add_segment({{"d d d d d a", "x"}, {"c", "y"}, {"a", ""}});
  }
  TestIndex ix;
};

TEST_F(TermQueryIndexTest, ScoresMatchBruteForceOnEveryField) {
  for (Field field : {Field{0}, Field{1}}) {
    // "x" and "y" never occur in the body, and "zzz" occurs nowhere, so these cases expect empty
    // score maps and a count of 0.
    for (const char* word : {"a", "b", "d", "x", "y", "zzz"}) {
      TermQuery query(Term::from_field_text(field, word), RecordOption::WithFreqs);
      auto weight = query.weight(ScoringMode::enabled(ix.searcher));
      ASSERT_TRUE(weight) << weight.error().display();
      const auto scores = testing::run_scored(**weight, ix.searcher);
      const auto expected = ix.brute_force(field, word);
      ASSERT_EQ(scores.size(), expected.size()) << field << word;
      for (const auto& [address, score] : expected) {
        ASSERT_TRUE(scores.contains(address));
        EXPECT_EQ(bits(scores.at(address)), bits(score)) << field << word << address.debug();
      }
      // No deletions, so this count takes the doc_freq path rather than walking postings.
      auto count = query.count(ix.searcher);
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, expected.size());
      for (const auto& [address, score] : expected) {
        auto explanation = query.explain(ix.searcher, address);
        ASSERT_TRUE(explanation) << explanation.error().display();
        EXPECT_EQ(bits(explanation->value()), bits(score));
        EXPECT_EQ(explanation->context(), std::vector<std::string>{"Term=" + query.term().debug()});
      }
    }
  }
}

TEST_F(TermQueryIndexTest, DisabledScoringGivesOneAndUnscoredBuffers) {
  TermQuery query(Term::from_field_text(0, "a"), RecordOption::WithFreqs);
  auto weight = query.weight(ScoringMode::disabled(*ix.schema));
  ASSERT_TRUE(weight);
  const auto scores = testing::run_scored(**weight, ix.searcher);
  // The four "a" body matches listed in `SetUp`.
  ASSERT_EQ(scores.size(), 4u);
  for (const auto& [address, score] : scores) EXPECT_EQ(score, 1.0f) << address.debug();
}

// The callback runs at least once per segment, its last call with fewer than 64 documents: an
// empty list where the segment lacks the term.
TEST_F(TermQueryIndexTest, UnscoredCallsBackAtLeastOnceEvenWithoutTheTerm) {
  struct Case {
    const char* word;
    size_t segment;
    std::vector<DocId> docs;
  };
  const std::vector<Case> cases = {
      {"a", 0, {0, 1}},
      {"a", 1, {0, 2}},
      {"b", 1, {}},    // in the other segment only
      {"zzz", 0, {}},  // in no segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.word << " in segment " << c.segment);
    TermQuery query(Term::from_field_text(0, c.word), RecordOption::WithFreqs);
    auto weight = query.weight(ScoringMode::disabled(*ix.schema));
    ASSERT_TRUE(weight);
    std::vector<size_t> calls;
    std::vector<DocId> docs;
    auto done = (*weight)->for_each_unscored(*ix.searcher.segment_readers()[c.segment],
                                             [&](std::span<const DocId> chunk) {
                                               calls.push_back(chunk.size());
                                               docs.insert(docs.end(), chunk.begin(), chunk.end());
                                             });
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(calls, std::vector<size_t>{c.docs.size()});
    EXPECT_EQ(docs, c.docs);
  }
}

TEST_F(TermQueryIndexTest, Errors) {
  TermQuery stored_only(Term::from_field_text(2, "a"), RecordOption::Basic);
  auto weight = stored_only.weight(ScoringMode::enabled(ix.searcher));
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().display(), "Schema error: 'Field \"title\" is not indexed.'");

  TermQuery query(Term::from_field_text(0, "b"), RecordOption::WithFreqs);
  // Segment 0, document 1 is "a a d", which lacks "b", so seeking to it does not land on it.
  auto missing = query.explain(ix.searcher, {0, 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "An invalid argument was passed: 'Document #(1) does not match'");
  // Segment ordinal 2 lies past the two segments the fixture built.
  auto outside = query.explain(ix.searcher, {2, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), VantrelError::Kind::InvalidArgument);
}

TEST(TermQueryEmptyTest, NoSegmentsGivesZeroStatistics) {
  testing::SegmentsSearcher searcher(testing::query_schema());
  // With no segments, every statistic is 0 and the count falls back to 0 without error.
  EXPECT_EQ(*searcher.total_num_docs(), 0u);
  EXPECT_EQ(*searcher.total_num_tokens(0), 0u);
  EXPECT_EQ(*searcher.doc_freq(Term::from_field_text(0, "a")), 0u);
  TermQuery query(Term::from_field_text(0, "a"), RecordOption::WithFreqs);
  EXPECT_EQ(*query.count(searcher), 0u);
}

}  // namespace
}  // namespace vantrel
