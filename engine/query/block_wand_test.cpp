#include "engine/query/block_wand.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/postings/postings_test_support.h"
#include "engine/query/scorer_test_support.h"
#include "engine/query/union_scorer.h"

namespace vantrel {
namespace {

using testing::TopK;

// One field of one segment, written with block-max pairs, with a searcher average of its own.
struct Corpus {
  uint32_t max_doc = 0;
  std::vector<uint8_t> norms;
  uint64_t total_tokens = 0;
  std::map<std::string, std::vector<std::pair<DocId, uint32_t>>> terms;
  std::shared_ptr<InvertedIndexReader> reader;

  void write(bool with_norms) {
    std::optional<FieldNormReader> norm_reader;
    if (with_norms) norm_reader = FieldNormReader(SharedBytes::copy_of(norms));
    const auto bytes = vantrel::testing::write_field(
        RecordOption::WithFreqs,
        [&](FieldPostingsSerializer& s) {
          for (const auto& [word, postings] : terms) {
            ASSERT_TRUE(s.new_term(vantrel::testing::key(word),
                                   static_cast<uint32_t>(postings.size()), true));
            for (const auto& [doc, tf] : postings) s.write_doc(doc, tf, {});
            ASSERT_TRUE(s.close_term());
          }
        },
        norm_reader, total_tokens);
    reader = vantrel::testing::open_field(bytes, RecordOption::WithFreqs, max_doc, total_tokens);
  }

  float segment_average() const {
    return static_cast<float>(total_tokens) / static_cast<float>(max_doc);
  }

  std::unique_ptr<TermScorer> scorer(const std::string& word, float searcher_average,
                                     bool with_norms) const {
    const auto& postings = terms.at(word);
    auto info = reader->get_term_info(vantrel::testing::key(word));
    EXPECT_TRUE(info && *info);
    auto opened = reader->read_postings_from_terminfo(**info, RecordOption::WithFreqs);
    EXPECT_TRUE(opened);
    FieldNormReader norm_reader = with_norms ? FieldNormReader(SharedBytes::copy_of(norms))
                                             : FieldNormReader::constant(max_doc, 1);
    return std::make_unique<TermScorer>(
        std::move(*opened), std::move(norm_reader),
        Bm25Weight::for_term(postings.size(), max_doc, searcher_average), true, segment_average());
  }
};

Corpus random_corpus(std::mt19937& rng, uint32_t max_doc) {
  Corpus c;
  c.max_doc = max_doc;
  std::uniform_int_distribution<int> length(1, 40);
  for (uint32_t d = 0; d < max_doc; ++d) {
    const uint32_t tokens =
        rng() % 10 == 0 ? 200 + rng() % 800 : static_cast<uint32_t>(length(rng));
    c.norms.push_back(fieldnorm_to_id(tokens));
    c.total_tokens += tokens;
  }
  const std::vector<std::pair<std::string, double>> densities = {
      {"everywhere", 1.0}, {"dense", 0.4}, {"mid", 0.1}, {"rare", 0.01}, {"sparse", 0.003}};
  for (const auto& [word, density] : densities) {
    std::bernoulli_distribution pick(density);
    for (uint32_t d = 0; d < max_doc; ++d) {
      if (!pick(rng)) continue;
      uint32_t tf = 1 + rng() % 4;
      if (rng() % 50 == 0) tf = 100 + rng() % 300;  // a word repeated hundreds of times
      c.terms[word].emplace_back(d, tf);
    }
  }
  // One document of one word repeated 92 times: the shape that beats the 255/max-tf bound.
  c.norms[7] = fieldnorm_to_id(92);
  c.terms["single"] = {{7, 92}};
  return c;
}

std::vector<std::pair<DocId, uint32_t>> bit_hits(const TopK& top) {
  std::vector<std::pair<DocId, uint32_t>> out;
  for (const auto& [doc, score] : top.hits()) out.emplace_back(doc, vantrel::testing::bits(score));
  return out;
}

TEST(BlockWandTest, PrunedTopKEqualsExhaustiveTopK) {
  std::mt19937 rng(2024);
  const std::vector<std::vector<std::string>> queries = {
      {"dense"},
      {"rare", "mid"},
      {"dense", "mid", "rare"},
      {"everywhere", "dense", "mid", "rare", "sparse", "single"},
      {"mid", "mid"},
      {"sparse", "single", "everywhere"},
  };
  for (const bool with_norms : {true, false}) {
    Corpus corpus = random_corpus(rng, 3000);
    corpus.write(with_norms);
    const float a_s = corpus.segment_average();
    for (const float a_g : {a_s, a_s * 100.0f, a_s / 100.0f, 10.0f}) {
      for (const auto& words : queries) {
        for (const size_t k : {1u, 3u, 10u, 50u}) {
          auto make = [&] {
            std::vector<std::unique_ptr<TermScorer>> scorers;
            for (const auto& w : words) scorers.push_back(corpus.scorer(w, a_g, with_norms));
            return scorers;
          };
          TopK exhaustive(k);
          UnionScorer<std::unique_ptr<TermScorer>> all(make(), true);
          Score threshold = exhaustive.threshold();
          for (DocId d = all.doc(); d != DOCSET_END; d = all.advance()) {
            if (all.score() > threshold) threshold = exhaustive.push(d, all.score());
          }
          TopK pruned(k);
          auto scorers = make();
          block_wand_union(scorers, pruned.threshold(),
                           [&](DocId d, Score s) { return pruned.push(d, s); });
          ASSERT_EQ(bit_hits(pruned), bit_hits(exhaustive))
              << "norms " << with_norms << " a_g " << a_g << " k " << k << " words " << words.size()
              << words[0];

          if (words.size() == 1) {
            TopK single(k);
            auto scorer = corpus.scorer(words[0], a_g, with_norms);
            term_scorer_for_each_pruning(*scorer, single.threshold(),
                                         [&](DocId d, Score s) { return single.push(d, s); });
            ASSERT_EQ(bit_hits(single), bit_hits(exhaustive)) << "single term, k " << k;
          }
        }
      }
    }
  }
}

TEST(BlockWandTest, ThresholdEdges) {
  std::mt19937 rng(3);
  Corpus corpus = random_corpus(rng, 600);
  corpus.write(true);
  const float a = corpus.segment_average();
  auto make = [&] {
    std::vector<std::unique_ptr<TermScorer>> scorers;
    scorers.push_back(corpus.scorer("dense", a, true));
    scorers.push_back(corpus.scorer("mid", a, true));
    return scorers;
  };
  // Above every possible sum: no callback at all.
  auto scorers = make();
  const Score ceiling = (scorers[0]->max_score() + scorers[1]->max_score()) * 2.0f;
  int calls = 0;
  block_wand_union(scorers, ceiling, [&](DocId, Score s) {
    ++calls;
    return s;
  });
  EXPECT_EQ(calls, 0);
  // A callback that keeps its threshold sees every document above it, in document order.
  UnionScorer<std::unique_ptr<TermScorer>> all(make(), true);
  std::vector<std::pair<DocId, Score>> expected;
  const Score floor = 1.0f;
  for (DocId d = all.doc(); d != DOCSET_END; d = all.advance()) {
    if (all.score() > floor) expected.emplace_back(d, all.score());
  }
  std::vector<std::pair<DocId, Score>> seen;
  scorers = make();
  block_wand_union(scorers, floor, [&](DocId d, Score s) {
    seen.emplace_back(d, s);
    return floor;
  });
  EXPECT_EQ(seen, expected);
}

TEST(BlockWandTest, PartialBlockBoundIsMaxScoreUntilDecoded) {
  Corpus c;
  c.max_doc = 10;
  c.norms.assign(10, fieldnorm_to_id(5));
  c.total_tokens = 50;
  c.terms["t"] = {{1, 1}, {4, 3}};
  c.write(true);
  auto scorer = c.scorer("t", 5.0f, true);
  // Opening decodes the only block, so the bound is already exact.
  const Score exact = std::max(scorer->bm25_weight().score(fieldnorm_to_id(5), 1),
                               scorer->bm25_weight().score(fieldnorm_to_id(5), 3));
  EXPECT_EQ(scorer->block_max_score(), exact);
  EXPECT_LE(exact, scorer->max_score());
}

}  // namespace
}  // namespace vantrel
