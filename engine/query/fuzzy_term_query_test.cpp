#include "engine/query/fuzzy_term_query.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/common/utf8.h"
#include "engine/query/query_test_support.h"

namespace vantrel {
namespace {

using testing::TestIndex;

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto decoded = utf8::decode(s, i);
    out.push_back(decoded.code_point);
    i += decoded.len;
  }
  return out;
}

// Restricted edit distance (a swapped pair costs one when `transposition`), over code points.
uint32_t distance(const std::u32string& a, const std::u32string& b, bool transposition) {
  std::vector<std::vector<uint32_t>> d(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      if (transposition && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

bool accepts(const std::string& word, const std::string& text, uint32_t max, bool transposition,
             bool prefix) {
  const auto w = code_points(word), t = code_points(text);
  if (!prefix) return distance(w, t, transposition) <= max;
  for (size_t len = 0; len <= w.size(); ++len) {
    if (distance(w.substr(0, len), t, transposition) <= max) return true;
  }
  return false;
}

class FuzzyTermQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ix.add_segment({{"contract terms", ""}, {"contracts", ""}, {"contact us", ""}, {"café", ""}});
    ix.add_segment({{"cafe control", ""}, {"abc", ""}, {"tcontract", ""}});
    ix.add_segment({{"zzz", ""}});
  }
  TestIndex ix;
};

TEST_F(FuzzyTermQueryTest, MatchesBruteForceEditDistance) {
  for (const std::string text : {"contrct", "cafe", "contract", "", "ab", "ocntract"}) {
    for (uint8_t max = 0; max <= 2; ++max) {
      for (bool transposition : {false, true}) {
        for (bool prefix : {false, true}) {
          FuzzyTermQuery query(Term::from_field_text(0, text), max, transposition, prefix);
          auto weight = query.weight(ScoringMode::enabled(ix.searcher));
          ASSERT_TRUE(weight);
          const auto got = testing::run_scored(**weight, ix.searcher);
          std::set<DocAddress> expected;
          for (uint32_t s = 0; s < ix.segments.size(); ++s) {
            for (uint32_t d = 0; d < ix.segments[s].size(); ++d) {
              for (const auto& word : testing::split_words(ix.segments[s][d].first)) {
                if (accepts(word, text, max, transposition, prefix)) expected.insert({s, d});
              }
            }
          }
          std::set<DocAddress> matched;
          for (const auto& [address, score] : got) {
            matched.insert(address);
            EXPECT_EQ(score, 1.0f);
          }
          EXPECT_EQ(matched, expected) << query.debug();
          EXPECT_EQ(*query.count(ix.searcher), expected.size());
        }
      }
    }
  }
}

TEST_F(FuzzyTermQueryTest, BoostExplainAndTexts) {
  FuzzyTermQuery query(Term::from_field_text(0, "contrct"), 1, true, true);
  EXPECT_EQ(query.debug(),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"contrct\"), distance: 1, "
            "transposition_cost_one: true, prefix: true }");
  int visited = 0;
  query.visit_terms([&](const Term&, bool) { ++visited; });
  EXPECT_EQ(visited, 0);
  auto weight = query.weight(ScoringMode::disabled(*ix.schema));
  ASSERT_TRUE(weight);
  auto scorer = (*weight)->scorer(*ix.searcher.segment_readers()[0], 2.5f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->doc(), 0u);
  EXPECT_EQ((*scorer)->score(), 2.5f);
  // No term of the last segment is near: the scorer starts at the end.
  auto none = (*weight)->scorer(*ix.searcher.segment_readers()[2], 1.0f);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->doc(), DOCSET_END);

  auto explained = query.explain(ix.searcher, {0, 1});
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->description(), "AutomatonScorer");
  EXPECT_EQ(explained->value(), 1.0f);
  auto missing = query.explain(ix.searcher, {0, 3});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "An invalid argument was passed: 'Document does not exist'");
  auto outside = query.explain(ix.searcher, {3, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), VantrelError::Kind::InvalidArgument);
}

TEST_F(FuzzyTermQueryTest, Errors) {
  // The distance is checked first, whatever the term.
  auto far = FuzzyTermQuery(Term::from_field_u64(0, 3), 3, false, false)
                 .weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().display(),
            "An invalid argument was passed: 'Levenshtein distance of 3 is not allowed. Choose a "
            "value less than 3'");
  auto number = FuzzyTermQuery(Term::from_field_u64(0, 3), 1, false, false)
                    .weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  const uint8_t invalid[] = {0xFF, 0xFE};
  Term bad = Term::with_type_and_field(TermType::Str, 0);
  bad.append_bytes(invalid);
  auto not_utf8 = FuzzyTermQuery(bad, 1, false, false).weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string term.'");
  Term json = Term::with_type_and_field(TermType::Json, 0);
  json.append_bytes(std::vector<uint8_t>{'k', 0});
  json.append_type_and_fast_value(TermType::U64, 5);
  auto json_number =
      FuzzyTermQuery(json, 1, false, false).weight(ScoringMode::disabled(*ix.schema));
  ASSERT_FALSE(json_number);
  EXPECT_EQ(json_number.error().display(),
            "An invalid argument was passed: 'The fuzzy term query requires a string path type "
            "for a json term. Found U64'");
}

}  // namespace
}  // namespace vantrel
