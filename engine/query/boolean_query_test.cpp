/*
 * Tests BooleanQuery against a seeded three-segment index that the fixture rebuilds before each
 * test. Scores, match sets, explanations and counts are checked against per-term reference scores
 * combined by hand, and the pruned top-k is checked against an exhaustive pass. Other tests cover
 * empty and MustNot-only queries, scoring turned off, debug texts and a clause that fails.
 * CountingQuery wrappers share one BuildCounts, so the tests can see how many clause weights and
 * scorers were built when a stop check fires or a Must clause has no documents in a segment.
 */
#include "engine/query/boolean_query.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/query/counting_query_test_support.h"
#include "engine/query/query_test_support.h"
#include "engine/query/scorer_test_support.h"

namespace vantrel {
namespace {

using testing::bits;
using testing::BuildCounts;
using testing::CountingQuery;
using testing::TestIndex;
using testing::TopK;

// Every helper-built term sits in field 0 unless told otherwise and records frequencies; a field
// whose schema rejects it makes the weight fail, as the last part of EdgeCasesAndTexts relies on.
std::unique_ptr<Query> term(const std::string& word, Field field = 0) {
  return std::make_unique<TermQuery>(Term::from_field_text(field, word), RecordOption::WithFreqs);
}

// Each (kind, word) pair becomes one clause, in the given order, so duplicated words give
// duplicated clauses.
BooleanQuery boolean(std::vector<std::pair<ClauseKind, std::string>> clauses) {
  std::vector<BooleanQuery::Clause> built;
  for (auto& [kind, word] : clauses) built.emplace_back(kind, term(word));
  return BooleanQuery(std::move(built));
}

// A stop check the test raises.
struct FlagStop final : StopCheck {
  // Read on every stop_requested call, so a hook can raise it in the middle of building.
  bool raised = false;
  bool stop_requested() const override { return raised; }
};

// `n` clauses of `kind`, each a counted term query for `word`.
BooleanQuery counted(ClauseKind kind, const std::string& word, int n, BuildCounts& counts) {
  std::vector<BooleanQuery::Clause> clauses;
  for (int i = 0; i < n; ++i) {
    // Every wrapper holds a reference to the same counts, so weights and scorers tally across all
    // n clauses rather than per clause.
    clauses.emplace_back(kind, std::make_unique<CountingQuery>(term(word), counts));
  }
  return BooleanQuery(std::move(clauses));
}

// Segments of very different average lengths; "w" repeated 300 times in one document.
class BooleanQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed keeps the index, and so every expected score, the same on each run.
    std::mt19937 rng(99);
    const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e", "f"};
    for (uint32_t seg = 0; seg < 3; ++seg) {
      std::vector<std::pair<std::string, std::string>> docs;
      // Segment 0 documents hold 1 to 3 words, segment 1 documents 1 to 30 and segment 2 documents
      // 1 to 300, so average lengths, and with them BM25 norms, differ a lot.
      const uint32_t length = seg == 0 ? 3 : seg == 1 ? 30 : 300;
      for (int d = 0; d < 150; ++d) {
        std::string body;
        const uint32_t n = 1 + rng() % length;
        for (uint32_t i = 0; i < n; ++i) {
          // rng() % 8 gives 0 to 7 and indices 5 to 7 all clamp to "f", so "f" is three times as
          // common as each other word; for example, 7 gives min(7, 5) = 5, which is "f".
          body += vocabulary[std::min<size_t>(rng() % 8, 5)] + " ";
        }
        docs.emplace_back(body, "");
      }
      // These become docs 150 and 151 of segment 1, so "w" and "x" occur only there; later tests
      // address {1, 150} and count on "w" being absent from segments 0 and 2.
      if (seg == 1) {
        std::string repeated;
        for (int i = 0; i < 300; ++i) repeated += "w ";
        docs.emplace_back(repeated, "");
        docs.emplace_back("w x", "");
      }
      ix.add_segment(std::move(docs));
    }
  }

  std::map<DocAddress, float> scores(const Query& query, bool scoring = true) {
    // With scoring off the weight needs only the schema, not the searcher's statistics.
    auto weight = query.weight(scoring ? ScoringMode::enabled(ix.searcher)
                                       : ScoringMode::disabled(*ix.schema));
    EXPECT_TRUE(weight) << weight.error().display();
    return testing::run_scored(**weight, ix.searcher);
  }

  TestIndex ix;
};

TEST_F(BooleanQueryTest, ScoresMatchBruteForce) {
  // Reference score maps per word, keyed by address; an address missing from a map means the word
  // is not in that document.
  const auto a = ix.brute_force(0, "a"), b = ix.brute_force(0, "b"), e = ix.brute_force(0, "e"),
             f = ix.brute_force(0, "f"), w = ix.brute_force(0, "w");
  using K = ClauseKind;
  struct Case {
    BooleanQuery query;
    std::function<std::optional<float>(DocAddress)> expected;
  };
  auto get = [](const std::map<DocAddress, float>& m, DocAddress d) -> std::optional<float> {
    auto it = m.find(d);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  std::vector<Case> cases;
  // The union sums the matching terms' scores in clause order e, f, w, and a document matches if
  // any one of them does.
  cases.push_back({boolean({{K::Should, "e"}, {K::Should, "f"}, {K::Should, "w"}}),
                   [&](DocAddress d) -> std::optional<float> {
                     float sum = 0.0f;
                     bool any = false;
                     for (const auto* m : {&e, &f, &w}) {
                       if (auto s = get(*m, d)) {
                         sum += *s;
                         any = true;
                       }
                     }
                     return any ? std::optional<float>(sum) : std::nullopt;
                   }});
  cases.push_back({boolean({{K::Must, "e"}, {K::Must, "f"}}), [&](DocAddress d) {
                     auto x = get(e, d), y = get(f, d);
                     return x && y ? std::optional<float>(*x + *y) : std::nullopt;
                   }});
  cases.push_back({boolean({{K::Must, "a"}, {K::Should, "e"}, {K::MustNot, "f"}}),
                   [&](DocAddress d) -> std::optional<float> {
                     auto x = get(a, d);
                     // A document with "a" is still dropped when "f" is also present, whatever "e"
                     // adds.
                     if (!x || get(f, d)) return std::nullopt;
                     // Starting from 0.0f and adding the required score before the optional one
                     // follows the order of the scorer's additions; bitwise comparison fails if
                     // the order differs.
                     float s = 0.0f + *x;
                     if (auto y = get(e, d)) s = s + *y;
                     return s;
                   }});
  // A single Should clause must reproduce the term's own scores unchanged.
  cases.push_back({boolean({{K::Should, "b"}}), [&](DocAddress d) { return get(b, d); }});
  for (auto& c : cases) {
    const auto got = scores(c.query);
    size_t expected_count = 0;
    // Every document of every segment is checked, so a stray match and a missing match both fail
    // the test.
    for (uint32_t s = 0; s < ix.segments.size(); ++s) {
      for (uint32_t d = 0; d < ix.segments[s].size(); ++d) {
        const auto want = c.expected({s, d});
        auto it = got.find({s, d});
        // ASSERT stops here on a mismatch in the match set, before the iterator is dereferenced
        // below.
        ASSERT_EQ(want.has_value(), it != got.end()) << c.query.debug() << s << "/" << d;
        if (!want) continue;
        ++expected_count;
        EXPECT_EQ(bits(it->second), bits(*want)) << c.query.debug();
        // explain builds its own weight per call, and its value must match the traversal's score
        // to the bit.
        auto explanation = c.query.explain(ix.searcher, {s, d});
        ASSERT_TRUE(explanation);
        EXPECT_EQ(bits(explanation->value()), bits(*want));
      }
    }
    // No documents are deleted here, so count must equal the number of matching documents.
    EXPECT_EQ(*c.query.count(ix.searcher), expected_count);
  }
}

TEST_F(BooleanQueryTest, PruningEqualsExhaustiveTopK) {
  using K = ClauseKind;
  std::vector<BooleanQuery> queries;
  queries.push_back(boolean({{K::Should, "a"}, {K::Should, "e"}, {K::Should, "w"}}));
  // Duplicate clauses each add their score, and the absent term contributes an empty clause.
  queries.push_back(boolean({{K::Should, "f"}, {K::Should, "f"}, {K::Should, "absent"}}));
  queries.push_back(boolean({{K::Must, "a"}, {K::Should, "e"}}));
  for (const auto& query : queries) {
    auto weight = query.weight(ScoringMode::enabled(ix.searcher));
    ASSERT_TRUE(weight);
    // k runs from 1 to 50, so thresholds rise at different rates and pruning skips different
    // amounts.
    for (size_t k : {1u, 3u, 10u, 50u}) {
      TopK exhaustive(k), pruned(k);
      const auto readers = ix.searcher.segment_readers();
      for (uint32_t s = 0; s < readers.size(); ++s) {
        // Addresses ordered by (segment, doc): encode the segment in the high bits.
        ASSERT_TRUE((*weight)->for_each_scored(*readers[s], [&](DocId d, Score sc) {
          // Only documents that beat the current threshold are pushed; every document is still
          // scored.
          if (sc > exhaustive.threshold()) exhaustive.push((s << 20) | d, sc);
        }));
        // The starting threshold carries over from earlier segments, and the callback's return
        // value raises the bound that pruning may skip below.
        ASSERT_TRUE((*weight)->for_each_pruning(
            pruned.threshold(), *readers[s],
            [&](DocId d, Score sc) { return pruned.push((s << 20) | d, sc); }));
      }
      EXPECT_EQ(pruned.hits(), exhaustive.hits()) << query.debug() << " k " << k;
    }
  }
}

TEST_F(BooleanQueryTest, EdgeCasesAndTexts) {
  using K = ClauseKind;
  // Default-constructed with no clauses.
  BooleanQuery one;
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(K::Should, term("a"));
  const BooleanQuery single(std::move(clauses));
  EXPECT_EQ(single.debug(),
            "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\")))] }");
  EXPECT_EQ(single.clone_boxed()->debug(), single.debug());

  // Only MustNot clauses, or none, match nothing.
  EXPECT_EQ(*boolean({{K::MustNot, "a"}}).count(ix.searcher), 0u);
  EXPECT_EQ(*boolean({{K::MustNot, "a"}, {K::MustNot, "b"}}).count(ix.searcher), 0u);
  EXPECT_TRUE(scores(boolean({{K::MustNot, "a"}, {K::MustNot, "b"}})).empty());
  // The empty query matches nothing, and explaining any address then errs.
  EXPECT_EQ(*one.count(ix.searcher), 0u);
  auto none = one.explain(ix.searcher, {0, 0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "An invalid argument was passed: 'Document #(0) does not match'");

  // Without scoring: three Must terms sum to 3, a Should union scores 1.
  for (const auto& [address, score] :
       scores(boolean({{K::Must, "a"}, {K::Must, "b"}, {K::Must, "c"}}), false)) {
    EXPECT_EQ(score, 3.0f) << address.debug();
  }
  auto unscored =
      boolean({{K::Should, "a"}, {K::Should, "b"}}).weight(ScoringMode::disabled(*ix.schema));
  ASSERT_TRUE(unscored);
  // Segment 2, boost 1.0; the ASSERT_NE below makes sure the loop checks at least one document.
  auto union_scorer = (*unscored)->scorer(*ix.searcher.segment_readers()[2], 1.0f);
  ASSERT_TRUE(union_scorer);
  ASSERT_NE((*union_scorer)->doc(), DOCSET_END);
  for (DocId d = (*union_scorer)->doc(); d != DOCSET_END; d = (*union_scorer)->advance()) {
    EXPECT_EQ((*union_scorer)->score(), 1.0f) << d;
  }

  // MustNot terms are still visited; explanations list only the matching positive clauses.
  const BooleanQuery mixed = boolean({{K::Should, "w"}, {K::Should, "x"}, {K::MustNot, "a"}});
  std::vector<std::string> visited;
  // The bool argument is ignored; the MustNot term is visited along with the two Should terms,
  // giving three.
  mixed.visit_terms([&](const Term& t, bool) { visited.push_back(t.debug()); });
  EXPECT_EQ(visited.size(), 3u);
  auto explanation = mixed.explain(ix.searcher, {1, 150});  // the 300 × "w" document
  ASSERT_TRUE(explanation) << explanation.error().display();
  EXPECT_EQ(explanation->description(), "BooleanClause. sum of ...");
  // Only "w" matches this document: "x" is in doc 151 and "a" is absent, so one detail remains.
  ASSERT_EQ(explanation->details().size(), 1u);
  EXPECT_EQ(explanation->details()[0].context(),
            std::vector<std::string>{"Term=Term(field=0, type=Str, \"w\")"});

  // A failing clause fails the whole weight.
  std::vector<BooleanQuery::Clause> bad;
  bad.emplace_back(K::Should, term("a"));
  bad.emplace_back(K::Must, term("a", 2));
  // The field-2 Must clause fails, so the whole weight fails, even though the first clause builds.
  auto failed = BooleanQuery(std::move(bad)).weight(ScoringMode::enabled(ix.searcher));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Schema error: 'Field \"title\" is not indexed.'");
}

TEST_F(BooleanQueryTest, AStopCheckEndsBuildingBetweenClauses) {
  for (const ClauseKind kind : {ClauseKind::Must, ClauseKind::Should}) {
    SCOPED_TRACE(clause_kind_name(kind));
    FlagStop stop;
    BuildCounts counts;
    // Twenty identical counted clauses, so the stop can land in the middle of the list.
    const BooleanQuery query = counted(kind, "a", 20, counts);
    const ScoringMode mode = ScoringMode::enabled(ix.searcher).with_stop_check(&stop);

    // Raised while the 5th clause's weight is built: no clause after it is compiled.
    counts.on_call = [&] { stop.raised = counts.weights == 5; };
    auto stopped = query.weight(mode);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), building_stopped().display());
    EXPECT_EQ(counts.weights, 5);

    // Raised while a segment's 5th clause scorer is built: the segment's scorer ends there.
    stop.raised = false;
    // Assigning in place resets the hook to a no-op while keeping the object the wrappers
    // reference.
    counts = BuildCounts{};
    auto weight = query.weight(mode);
    ASSERT_TRUE(weight) << weight.error().display();
    const SegmentReader& segment = *ix.searcher.segment_readers()[1];
    counts.on_call = [&] { stop.raised = counts.scorers == 5; };
    auto scorer = (*weight)->scorer(segment, 1.0f);
    ASSERT_FALSE(scorer);
    EXPECT_EQ(scorer.error().display(), building_stopped().display());
    EXPECT_EQ(counts.scorers, 5);
    // The traversals build through the same road.
    counts.scorers = 0;
    EXPECT_FALSE((*weight)->for_each_scored(segment, [](DocId, Score) {}));
    EXPECT_EQ(counts.scorers, 0);

    // Not raised: everything is built and the answer is the one without a check.
    stop.raised = false;
    // This also clears the scorer hook, so the stop stays down for the rest of the loop.
    counts = BuildCounts{};
    auto unchecked = query.weight(ScoringMode::enabled(ix.searcher));
    ASSERT_TRUE(unchecked);
    auto checked = query.weight(mode);
    ASSERT_TRUE(checked);
    // The stop check alone must not change any score or any match.
    EXPECT_EQ(testing::run_scored(**checked, ix.searcher),
              testing::run_scored(**unchecked, ix.searcher));
  }
}

TEST_F(BooleanQueryTest, AMustClauseWithoutDocumentsEndsTheSegmentsScorer) {
  using K = ClauseKind;
  BuildCounts counts;
  const auto readers = ix.searcher.segment_readers();
  // "w" is only in segment 1: elsewhere the clauses after it are never built.
  std::vector<BooleanQuery::Clause> clauses;
  // The term query for "w" is not wrapped, so only the five clauses after it are counted.
  clauses.emplace_back(K::Must, term("w"));
  for (int i = 0; i < 3; ++i) {
    clauses.emplace_back(K::Must, std::make_unique<CountingQuery>(term("a"), counts));
  }
  clauses.emplace_back(K::Should, std::make_unique<CountingQuery>(term("b"), counts));
  clauses.emplace_back(K::MustNot, std::make_unique<CountingQuery>(term("c"), counts));
  const BooleanQuery query(std::move(clauses));
  auto weight = query.weight(ScoringMode::enabled(ix.searcher));
  ASSERT_TRUE(weight);
  for (uint32_t s = 0; s < readers.size(); ++s) {
    counts.scorers = 0;
    auto scorer = (*weight)->scorer(*readers[s], 1.0f);
    ASSERT_TRUE(scorer) << scorer.error().display();
    // In segment 1 all five counted scorers are built; elsewhere none are, and the scorer is
    // already exhausted.
    EXPECT_EQ(counts.scorers, s == 1 ? 5 : 0) << s;
    if (s != 1) {
      EXPECT_EQ((*scorer)->doc(), DOCSET_END) << s;
    }
  }
  // Later in the clause list it ends the building there; the answer is the same either way.
  const auto a = ix.brute_force(0, "a"), w = ix.brute_force(0, "w"), c = ix.brute_force(0, "c");
  std::map<DocAddress, float> expected;
  for (const auto& [address, score] : w) {
    // Only the addresses are compared below, so the stored value is unused.
    if (a.contains(address) && !c.contains(address)) expected[address] = 0.0f;
  }
  // "w" now comes second, so building stops after the "a" clause in segments without "w".
  const BooleanQuery later = boolean({{K::Must, "a"}, {K::Must, "w"}, {K::MustNot, "c"}});
  const auto got = scores(later);
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [address, score] : got) EXPECT_TRUE(expected.contains(address));
  // A Must term absent from every segment empties the result whatever the Should clause matches.
  EXPECT_TRUE(scores(boolean({{K::Must, "a"}, {K::Must, "absent"}, {K::Should, "b"}})).empty());
}

}  // namespace
}  // namespace vantrel
