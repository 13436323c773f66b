/*
 * Drives search_keywords with hand-made weights over real segments to pin its exact results.
 * TableWeight hands each segment reader a ListScorer over a fixed (document, score) list,
 * optionally firing a callback as each document becomes current and reporting a stored error once
 * the scorer ends. Segments and SearchTestIndex supply real segment readers, so ordinals, max_doc
 * and deletions come from the engine while the scores come from the tables. The cases cover tie
 * order, the top N under distinct scores, NaN and deleted documents, a moved counter, damaged
 * postings and an index without segments.
 */
#include "src/search/engine/keyword_ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "src/search/engine/search_test_index.h"

namespace folioscan {
namespace {

using test_support::PieceDoc;
using test_support::SearchTestIndex;

// A scorer over a fixed list of (document, score), increasing documents; `on_doc` runs when a
// document becomes current.
class ListScorer final : public vantrel::Scorer {
 public:
  ListScorer(std::vector<std::pair<vantrel::DocId, float>> docs,
             std::function<void(vantrel::DocId)> on_doc)
      : docs_(std::move(docs)), on_doc_(std::move(on_doc)) {
    // The first document becomes current on construction, so `on_doc` fires for it here, before
    // any advance.
    arrive();
  }
  vantrel::DocId advance() override {
    // Stays at the end once reached, so repeated advances keep returning DOCSET_END.
    if (pos_ < docs_.size()) ++pos_;
    arrive();
    return doc();
  }
  vantrel::DocId doc() const override {
    return pos_ < docs_.size() ? docs_[pos_].first : vantrel::DOCSET_END;
  }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  // `at` throws past the end; search_keywords only asks for a score while doc() is not DOCSET_END.
  float score() override { return docs_.at(pos_).second; }
  std::optional<vantrel::VantrelError> error() const override { return damage_; }
  std::optional<vantrel::VantrelError> damage_;

 private:
  void arrive() {
    if (on_doc_ && pos_ < docs_.size()) on_doc_(docs_[pos_].first);
  }
  std::vector<std::pair<vantrel::DocId, float>> docs_;
  size_t pos_ = 0;
  std::function<void(vantrel::DocId)> on_doc_;
};

// Scores given per segment reader; documents not listed do not match.
class TableWeight final : public vantrel::Weight {
 public:
  // Keyed by reader address; a reader with no entry gets a scorer that starts at DOCSET_END.
  std::map<const vantrel::SegmentReader*, std::vector<std::pair<vantrel::DocId, float>>> table;
  std::function<void(vantrel::DocId)> on_doc;
  std::optional<vantrel::VantrelError> damage;  // every scorer reports it once it ends

  vantrel::Result<std::unique_ptr<vantrel::Scorer>> scorer(const vantrel::SegmentReader& reader,
                                                           vantrel::Score) const override {
    auto found = table.find(&reader);
    std::vector<std::pair<vantrel::DocId, float>> docs;
    if (found != table.end()) docs = found->second;
    // Each scorer gets its own copy of the list, so one weight can build scorers for several
    // searches.
    auto scorer = std::make_unique<ListScorer>(docs, on_doc);
    scorer->damage_ = damage;
    return std::unique_ptr<vantrel::Scorer>(std::move(scorer));
  }
  vantrel::Result<vantrel::Explanation> explain(const vantrel::SegmentReader&,
                                                vantrel::DocId) const override {
    return vantrel::Explanation("table", 0.0f);
  }
};

// An index of segments holding `sizes[i]` documents each.
struct Segments {
  // Documents are numbered across all commits (0.txt, 1.txt, ...), so every path is unique.
  explicit Segments(const std::vector<size_t>& sizes) {
    size_t n = 0;
    for (size_t size : sizes) {
      std::vector<PieceDoc> docs;
      for (size_t i = 0; i < size; ++i) {
        docs.push_back({"/f/" + std::to_string(n++) + ".txt", "text", {"/f"}});
      }
      index.commit(docs);
    }
    searcher = index.searcher();
  }
  std::span<const std::shared_ptr<vantrel::SegmentReader>> readers() const {
    return searcher->segment_readers();
  }
  SearchTestIndex index;
  std::shared_ptr<const vantrel::Searcher> searcher;
};

// Reduces results to (segment, document) pairs so expectations ignore scores.
std::vector<std::pair<uint32_t, uint32_t>> addresses(const std::vector<ScoredDoc>& docs) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& d : docs) out.emplace_back(d.segment_ord, d.doc_id);
  return out;
}

TEST(ScoreOrder, IsTheTotalOrderOfFloats) {
  const float inf = std::numeric_limits<float>::infinity();
  // -0.0 must sort below 0.0: its bits 0x80000000 are negative, and flipping the low 31 bits gives
  // 0xFFFFFFFF, that is -1 < 0.
  const float ordered[] = {-inf, -2.5f, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, 2.0f, inf};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(score_order_key(ordered[i]), score_order_key(ordered[i + 1])) << ordered[i];
  }
  EXPECT_TRUE(candidate_less({1.0f, 0, 5}, {1.0f, 1, 0}));
  EXPECT_TRUE(candidate_less({1.0f, 1, 0}, {1.0f, 1, 1}));
  EXPECT_FALSE(candidate_less({1.0f, 1, 1}, {1.0f, 1, 1}));
}

TEST(SearchKeywords, TiesFollowTheHeapOperations) {
  Segments segments({6});
  const vantrel::SegmentReader* seg = segments.readers()[0].get();
  std::atomic<uint64_t> counter{7};
  struct Case {
    std::vector<float> scores;  // of documents 0, 1, ...
    std::vector<uint32_t> ids;  // the result, best first
  };
  // Traced for the second case with n = 4: documents 0 to 3 fill the heap unchanged; document 4
  // (score 2) drops 0, so 3 moves to the top, 1 rises over it and 3 settles at index 1, giving
  // [1,3,2,4]; document 5 only ties the smallest and is skipped; the stable sort puts 4 first and
  // keeps 1, 3, 2.
  const Case cases[] = {
      // Later equal scores never replace; equal pushes in document order keep that order.
      {{1, 1, 1, 1, 1, 1}, {0, 1, 2, 3}},
      // The top sinks along the smaller child, the last entry fills the hole: 3 lands before 2.
      {{1, 1, 1, 1, 2, 1}, {4, 1, 3, 2}},
      {{3, 1, 2, 1, 5, 4}, {4, 5, 0, 2}},
  };
  for (const auto& c : cases) {
    TableWeight weight;
    for (uint32_t d = 0; d < c.scores.size(); ++d) weight.table[seg].emplace_back(d, c.scores[d]);
    auto found = search_keywords(segments.readers(), weight, 4, counter, 7);
    ASSERT_TRUE(found);
    std::vector<uint32_t> ids;
    for (const auto& d : *found) ids.push_back(d.doc_id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(SearchKeywords, DistinctScoresGiveTheTopNOfASort) {
  Segments segments({40, 1, 75, 23});
  std::mt19937 rng(20261214);
  for (uint64_t n : {4u, 7u, 80u, 200u}) {
    TableWeight weight;
    std::vector<ScoredDoc> all;
    std::vector<float> pool;
    // 139 distinct scores, one per document of the four segments (40 + 1 + 75 + 23), so `pool.at`
    // never runs out and no two candidates tie.
    for (int i = 0; i < 139; ++i) pool.push_back(static_cast<float>(i) * 0.37f - 9.0f);
    std::shuffle(pool.begin(), pool.end(), rng);
    size_t next = 0;
    for (uint32_t ord = 0; ord < segments.readers().size(); ++ord) {
      const auto& reader = segments.readers()[ord];
      for (uint32_t d = 0; d < reader->max_doc(); ++d) {
        // A skipped document is absent from the table, so its scorer never yields it.
        if (rng() % 3 == 0) continue;  // not every document matches
        const float s = pool.at(next++);
        weight.table[reader.get()].emplace_back(d, s);
        all.push_back({s, ord, d});
      }
    }
    std::atomic<uint64_t> counter{0};
    auto found = search_keywords(segments.readers(), weight, n, counter, 0);
    ASSERT_TRUE(found);
    // With distinct scores a plain descending sort is the reference; for n = 200 the resize keeps
    // every match.
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.score > b.score; });
    all.resize(std::min<size_t>(all.size(), n));
    EXPECT_EQ(*found, all) << "n=" << n;
  }
}

TEST(SearchKeywords, NaNScoresAndDeletedDocumentsAreNeverCandidates) {
  SearchTestIndex index;
  index.commit({{"/f/0.txt", "a", {"/f"}},
                {"/f/1.txt", "b", {"/f"}},
                {"/f/2.txt", "c", {"/f"}},
                {"/f/3.txt", "d", {"/f"}}});
  // Deleting a path in a later commit leaves the single segment in place with document 2 marked
  // deleted, which the next assert checks.
  index.commit({}, {"/f/2.txt"});
  auto searcher = index.searcher();
  ASSERT_EQ(searcher->segment_readers().size(), 1u);
  const auto& reader = searcher->segment_readers()[0];
  ASSERT_TRUE(reader->is_deleted(2));
  TableWeight weight;
  // Document 2 would win with 9 if it were live; NaN of either sign is skipped before the deletion
  // check.
  weight.table[reader.get()] = {{0, 1.0f},
                                {1, std::numeric_limits<float>::quiet_NaN()},
                                {2, 9.0f},
                                {3, -std::numeric_limits<float>::quiet_NaN()}};
  std::atomic<uint64_t> counter{0};
  auto found = search_keywords(searcher->segment_readers(), weight, 4, counter, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(addresses(*found), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
}

TEST(SearchKeywords, AMovedCounterAnswersNothing) {
  Segments segments({5, 5});
  TableWeight weight;
  for (const auto& reader : segments.readers()) {
    for (uint32_t d = 0; d < 5; ++d) weight.table[reader.get()].emplace_back(d, 1.0f + d);
  }
  std::atomic<uint64_t> counter{3};
  // Moved in the middle of the second segment, after candidates were found.
  int seen = 0;
  // Documents become current five times in the first segment, so the eighth is document 2 of the
  // second segment; the counter moves as it arrives and the next check returns empty although
  // candidates were already held.
  weight.on_doc = [&](vantrel::DocId) {
    if (++seen == 8) counter.fetch_add(1);
  };
  auto found = search_keywords(segments.readers(), weight, 4, counter, 3);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  weight.on_doc = nullptr;
  // The counter is now 4, so a start of 3 is stale before the first segment.
  auto stale = search_keywords(segments.readers(), weight, 4, counter, 3);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
  auto fresh = search_keywords(segments.readers(), weight, 4, counter, 4);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 4u);
}

TEST(SearchKeywords, DamagedPostingsAreAnErrorNotAShortList) {
  Segments segments({3});
  TableWeight weight;
  weight.table[segments.readers()[0].get()] = {{0, 1.0f}};
  // The scorer yields document 0, yet the damage it reports after ending turns the whole result
  // into an error.
  weight.damage = vantrel::VantrelError::invalid_argument("damaged postings");
  std::atomic<uint64_t> counter{0};
  auto found = search_keywords(segments.readers(), weight, 4, counter, 0);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), weight.damage->display());
}

TEST(SearchKeywords, NoSegmentNoCandidate) {
  SearchTestIndex index;
  auto searcher = index.searcher();
  TableWeight weight;
  std::atomic<uint64_t> counter{0};
  // With no segment readers the loop never runs, so n = 80 still yields the empty list.
  auto found = search_keywords(searcher->segment_readers(), weight, 80, counter, 0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace folioscan
