/*
 * Checks the doc sets and scorers against std::set and std::map models built from seeded random
 * members, so every run is repeatable. Bit-set sets, unions and intersections are each drained in
 * full and then sought with growing random targets. The expected answer of a seek is the current
 * document when it is already at or past the target, and otherwise the model's first member at or
 * above it. Fixed cases cover empty inputs, block boundaries of the unscored traversal, exclusion
 * and required-with-optional scoring.
 */
#include "engine/query/doc_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/query/intersection_scorer.h"
#include "engine/query/query.h"
#include "engine/query/scorer_test_support.h"
#include "engine/query/union_scorer.h"

namespace vantrel {
namespace {

using testing::VecScorer;

// Starts from doc(), not advance(), because a doc set already sits on its first document when
// built.
std::vector<DocId> drain(DocSet& docs) {
  std::vector<DocId> out;
  for (DocId d = docs.doc(); d != DOCSET_END; d = docs.advance()) out.push_back(d);
  return out;
}

BitSet bitset_of(uint32_t max_value, const std::set<DocId>& members) {
  BitSet set = BitSet::with_max_value(max_value);
  for (DocId d : members) set.insert(d);
  return set;
}

// Each document below max_value is kept with probability density, so density 1.0 keeps all of
// them.
std::set<DocId> random_set(std::mt19937& rng, uint32_t max_value, double density) {
  std::bernoulli_distribution pick(density);
  std::set<DocId> out;
  for (DocId d = 0; d < max_value; ++d) {
    if (pick(rng)) out.insert(d);
  }
  return out;
}

TEST(DocSetTest, EmptySetsAndScorer) {
  // A max_value of 0 has no words; the constructor's guard must leave the set at DOCSET_END.
  BitSetDocSet empty(BitSet::with_max_value(0));
  EXPECT_EQ(empty.doc(), DOCSET_END);
  std::array<DocId, COLLECT_BLOCK> buffer;
  EXPECT_EQ(empty.fill_buffer(buffer), 0u);
  BitSetDocSet none(BitSet::with_max_value(1000));
  EXPECT_EQ(none.doc(), DOCSET_END);
  EXPECT_EQ(none.seek(10), DOCSET_END);

  EmptyScorer scorer;
  EXPECT_EQ(scorer.doc(), DOCSET_END);
  EXPECT_EQ(scorer.advance(), DOCSET_END);
  EXPECT_EQ(scorer.seek(3), DOCSET_END);
  EXPECT_EQ(scorer.size_hint(), 0u);
  EXPECT_EQ(scorer.count_all(), 0u);
  EXPECT_EQ(scorer.count_alive(AliveBitSet::full(10)), 0u);
  EXPECT_EQ(DOCSET_END, 2147483647u);
}

TEST(DocSetTest, BitSetSeeksMatchAnOrderedSet) {
  std::mt19937 rng(7);
  for (double density : {0.001, 0.05, 0.5, 1.0}) {
    // max_value ranges from 1 to 5000, so both short sets and sets spanning many 64-bit words are
    // drawn.
    const uint32_t max_value = 1 + rng() % 5000;
    const auto members = random_set(rng, max_value, density);
    BitSetDocSet all(bitset_of(max_value, members));
    EXPECT_EQ(all.size_hint(), members.size());
    EXPECT_EQ(drain(all), std::vector<DocId>(members.begin(), members.end()));

    BitSetDocSet docs(bitset_of(max_value, members));
    DocId target = 0;
    for (int step = 0; step < 200; ++step) {
      target += rng() % 100;
      const DocId current = docs.doc();
      // Taking the max with current keeps the model from looking behind where the set already
      // stands.
      const auto it = members.lower_bound(std::max(target, current == DOCSET_END ? 0 : current));
      const DocId expected = current >= target ? current : (it == members.end() ? DOCSET_END : *it);
      ASSERT_EQ(docs.seek(target), expected) << target;
    }
    BitSetDocSet past(bitset_of(max_value, members));
    // A target equal to max_value takes seek's out-of-range branch, which ends the set at once.
    EXPECT_EQ(past.seek(max_value), DOCSET_END);
  }
}

TEST(DocSetTest, UnscoredTraversalEndsWithAShortCall) {
  // The sizes sit around the 64-document block. n=65 expects calls {64, 1}; n=128 expects {64, 64,
  // 0}; n=0 expects {0}. The final short call, possibly empty, is what marks the end.
  for (uint32_t n : {0u, 1u, 63u, 64u, 65u, 128u}) {
    std::set<DocId> members;
    for (uint32_t i = 0; i < n; ++i) members.insert(i * 3);
    // Members are multiples of 3 below 3n, so max_value 3n+1 holds the largest one.
    ConstantScorer scorer(BitSetDocSet(bitset_of(n * 3 + 1, members)), 2.5f);
    std::vector<size_t> calls;
    std::vector<DocId> seen;
    auto done = for_each_unscored_scorer(scorer, &scorer, [&](std::span<const DocId> docs) {
      calls.push_back(docs.size());
      seen.insert(seen.end(), docs.begin(), docs.end());
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(seen, std::vector<DocId>(members.begin(), members.end()));
    std::vector<size_t> expected(n / 64, 64);
    expected.push_back(n % 64);
    EXPECT_EQ(calls, expected) << n;
  }
}

// Member m gives document d the score base + m + 0.1*(d%7). The members' scores thus differ, and a
// wrong sum shows.
std::vector<std::unique_ptr<Scorer>> members_of(const std::vector<std::set<DocId>>& sets,
                                                float base) {
  std::vector<std::unique_ptr<Scorer>> out;
  for (size_t m = 0; m < sets.size(); ++m) {
    std::vector<DocId> docs(sets[m].begin(), sets[m].end());
    std::vector<Score> scores;
    for (DocId d : docs) scores.push_back(base + static_cast<float>(m) + 0.1f * (d % 7));
    out.push_back(std::make_unique<VecScorer>(std::move(docs), std::move(scores)));
  }
  return out;
}

TEST(UnionScorerTest, MatchesOrderedSetsWithSumsInMemberOrder) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    const uint32_t max_value = 1 + rng() % 20000;
    std::vector<std::set<DocId>> sets;
    // There are one to four members. Each has a density from 0 to 0.0995 in steps of 0.0005,
    // sometimes 0.
    const size_t n = 1 + rng() % 4;
    for (size_t m = 0; m < n; ++m)
      sets.push_back(random_set(rng, max_value, 0.0005 * (rng() % 200)));
    std::map<DocId, Score> expected;
    for (size_t m = 0; m < n; ++m) {
      for (DocId d : sets[m]) {
        if (!expected.contains(d)) expected[d] = 0.0f;
        // The model adds the members' scores in member order, because the exact float comparison
        // below depends on that order.
        expected[d] += 1.5f + static_cast<float>(m) + 0.1f * (d % 7);
      }
    }
    UnionScorer<std::unique_ptr<Scorer>> scoring(members_of(sets, 1.5f), true);
    std::map<DocId, Score> got;
    for (DocId d = scoring.doc(); d != DOCSET_END; d = scoring.advance()) got[d] = scoring.score();
    EXPECT_EQ(got, expected);

    UnionScorer<std::unique_ptr<Scorer>> plain(members_of(sets, 1.5f), false);
    // With scoring off the union still yields every document once, so its count is the size of the
    // model.
    EXPECT_EQ(plain.count_all(), expected.size());

    UnionScorer<std::unique_ptr<Scorer>> seeking(members_of(sets, 1.5f), true);
    DocId target = 0;
    while (seeking.doc() != DOCSET_END) {
      // Steps of up to 6000 make seeks jump across many documents at a time, not just to the next
      // one.
      target += rng() % 6000;
      const DocId current = seeking.doc();
      auto it = expected.lower_bound(target);
      const DocId want =
          current >= target ? current : (it == expected.end() ? DOCSET_END : it->first);
      ASSERT_EQ(seeking.seek(target), want);
      if (want != DOCSET_END) {
        EXPECT_EQ(seeking.score(), expected[want]);
      }
    }
  }
}

TEST(UnionScorerTest, EdgeCases) {
  UnionScorer<std::unique_ptr<Scorer>> empty(members_of({{}, {}}, 1.0f), true);
  EXPECT_EQ(empty.doc(), DOCSET_END);
  EXPECT_EQ(empty.count_all(), 0u);
  // Two windows: the second starts at the later document.
  UnionScorer<std::unique_ptr<Scorer>> far(members_of({{10}, {5010}}, 1.0f), false);
  EXPECT_EQ(drain(far), (std::vector<DocId>{10, 5010}));
  // Without scoring every document scores 1.
  UnionScorer<std::unique_ptr<Scorer>> unscored(members_of({{1, 2}, {2}}, 3.0f), false);
  EXPECT_EQ(unscored.score(), 1.0f);
  unscored.advance();
  EXPECT_EQ(unscored.score(), 1.0f);
}

TEST(IntersectionTest, MatchesSetIntersectionUnderSeeks) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const uint32_t max_value = 1 + rng() % 3000;
    // There are two to four members, with densities 0.2, 0.4, 0.6 or 0.8, so the intersection is
    // often small but seldom empty.
    const size_t n = 2 + rng() % 3;
    std::vector<std::set<DocId>> sets;
    for (size_t m = 0; m < n; ++m)
      sets.push_back(random_set(rng, max_value, 0.2 + 0.2 * (rng() % 4)));
    std::set<DocId> common = sets[0];
    for (size_t m = 1; m < n; ++m) {
      std::set<DocId> next;
      for (DocId d : common) {
        if (sets[m].contains(d)) next.insert(d);
      }
      common = next;
    }
    auto all = intersection_new(members_of(sets, 0.0f));
    EXPECT_EQ(drain(*all), std::vector<DocId>(common.begin(), common.end()));
    auto seeking = intersection_new(members_of(sets, 0.0f));
    DocId target = 0;
    while (seeking->doc() != DOCSET_END) {
      target += rng() % 50;
      const DocId current = seeking->doc();
      auto it = common.lower_bound(target);
      const DocId want = current >= target ? current : (it == common.end() ? DOCSET_END : *it);
      ASSERT_EQ(seeking->seek(target), want);
    }
  }
  // With no members the result is an EmptyScorer. A single member comes back as the same object.
  // The disjoint members {1,3} and {2,4} also give an EmptyScorer.
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersection_new({}).get()), nullptr);
  auto single = members_of({{4}}, 0.0f);
  Scorer* only = single[0].get();
  EXPECT_EQ(intersection_new(std::move(single)).get(), only);
  EXPECT_NE(dynamic_cast<EmptyScorer*>(intersection_new(members_of({{1, 3}, {2, 4}}, 0.0f)).get()),
            nullptr);
}

TEST(CombinedScorersTest, ExcludeAndRequiredWithOptional) {
  // Only 4 is in the first set and absent from the second.
  ExcludeScorer exclude(std::make_unique<VecScorer>(std::vector<DocId>{1, 2, 3, 4, 6}),
                        std::make_unique<VecScorer>(std::vector<DocId>{1, 2, 3, 5, 6}));
  EXPECT_EQ(drain(exclude), std::vector<DocId>{4});

  // Doc 1 has no optional match and scores 1.0. Doc 2 scores 2.0 + 0.5 = 2.5, and asking twice
  // gives the same value.
  RequiredWithOptionalScorer with(
      std::make_unique<VecScorer>(std::vector<DocId>{1, 2}, std::vector<Score>{1.0f, 2.0f}),
      std::make_unique<VecScorer>(std::vector<DocId>{2}, std::vector<Score>{0.5f}), true);
  EXPECT_EQ(with.score(), 1.0f);
  with.advance();
  EXPECT_EQ(with.score(), 2.5f);
  EXPECT_EQ(with.score(), 2.5f);
  RequiredWithOptionalScorer without(
      std::make_unique<VecScorer>(std::vector<DocId>{1, 2}, std::vector<Score>{1.0f, 2.0f}),
      std::make_unique<VecScorer>(std::vector<DocId>{2}, std::vector<Score>{0.5f}), false);
  // With scoring off, doc 2 scores 1.0, not its required score of 2.0.
  without.advance();
  EXPECT_EQ(without.score(), 1.0f);
}

}  // namespace
}  // namespace vantrel
