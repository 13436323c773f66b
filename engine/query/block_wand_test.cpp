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

// The bounds as first defined, before they were corrected, kept to show why each changed: the max
// score at fieldnorm id 255 and term frequency 2,013,265,944; a full block's stored pair scored
// with the searcher's average (the pair was chosen with the segment's); a pair of term frequency 0
// (no block-max data) scoring 0; no widening by `kBoundSlack`.
Score original_max_score(const Bm25Weight& weight) { return weight.score(255, 2'013'265'944u); }

// The two corpora `PrunedTopKEqualsExhaustiveTopK` searches, drawn in the same order.
std::pair<Corpus, Corpus> block_wand_corpora() {
  std::mt19937 rng(2024);
  Corpus with_norms = random_corpus(rng, 3000);
  with_norms.write(true);
  Corpus without_norms = random_corpus(rng, 3000);
  without_norms.write(false);
  return {std::move(with_norms), std::move(without_norms)};
}

const std::vector<std::string> kCorpusWords = {"everywhere", "dense",  "mid",
                                               "rare",       "sparse", "single"};

struct BoundCounts {
  size_t in_full_blocks = 0;  // scored documents in full (bit-packed) blocks
  size_t full_blocks = 0;
  size_t above_original_max = 0;
  size_t above_original_block = 0;
  size_t above_bound_in_use = 0;  // max score or block bound, both widened
};

// Walks the term's blocks as the pruning loops do (shallow seek, bound, then decode) and compares
// every document's score with the bounds of its block.
void count_bound_violations(const Corpus& corpus, const std::string& word, float searcher_average,
                            bool with_norms, BoundCounts& counts) {
  auto scorer = corpus.scorer(word, searcher_average, with_norms);
  const Bm25Weight& weight = scorer->bm25_weight();
  const Score original_max = original_max_score(weight);
  const Score max_in_use = scorer->max_score() * kBoundSlack;
  DocId target = scorer->doc();
  while (target != DOCSET_END) {
    scorer->shallow_seek(target);
    const SkipReader& skip = scorer->postings().skip_reader();
    const bool full = !skip.is_on_tail();
    const Score original_block =
        full ? weight.score(skip.block_max_fieldnorm_id(), skip.block_max_term_freq()) : 0.0f;
    const Score full_block_in_use = scorer->block_max_score();
    DocId doc = scorer->seek(target);
    if (doc == DOCSET_END) break;
    const DocId last = scorer->last_doc_in_block();
    // A partial block is bounded exactly once decoded, by the same rule as before.
    const Score block_in_use = (full ? full_block_in_use : scorer->block_max_score()) * kBoundSlack;
    if (full) ++counts.full_blocks;
    for (;;) {
      const Score score = scorer->score();
      if (score > original_max) ++counts.above_original_max;
      if (full) {
        ++counts.in_full_blocks;
        if (score > original_block) ++counts.above_original_block;
      }
      if (score > max_in_use || score > block_in_use) ++counts.above_bound_in_use;
      if (doc == last) break;
      doc = scorer->advance();
      if (doc == DOCSET_END) break;
    }
    if (doc == DOCSET_END || last == DOCSET_END) break;
    target = last + 1;
  }
}

TEST(OriginalBoundsTest, OriginalMaxScoreIsBelowAOneWordDocumentRepeated92Times) {
  // Average fieldnorm 10: a document of one word 92 times has tf / (tf + cache) above the
  // fraction at fieldnorm id 255 and term frequency 2,013,265,944.
  const Bm25Weight weight = Bm25Weight::for_term(1, 3000, 10.0f);
  const Score document = weight.score(fieldnorm_to_id(92), 92);
  EXPECT_GT(document, original_max_score(weight));
  EXPECT_LE(document, weight.max_score());
  // The same document in the block-WAND corpus, searched with average 10.
  auto [corpus, unused] = block_wand_corpora();
  auto scorer = corpus.scorer("single", 10.0f, true);
  ASSERT_EQ(scorer->doc(), 7u);
  EXPECT_GT(scorer->score(), original_max_score(scorer->bm25_weight()));
  EXPECT_LE(scorer->score(), scorer->max_score());
}

TEST(OriginalBoundsTest, OriginalBoundsAreExceededOnTheBlockWandCorpusBoundsInUseNever) {
  auto [corpus, unused] = block_wand_corpora();
  const float a_s = corpus.segment_average();
  for (const float a_g : {a_s, a_s * 100.0f, a_s / 100.0f, 10.0f}) {
    BoundCounts counts;
    for (const auto& word : kCorpusWords) count_bound_violations(corpus, word, a_g, true, counts);
    ASSERT_GT(counts.full_blocks, 20u);
    EXPECT_EQ(counts.above_bound_in_use, 0u) << "a_g " << a_g;
    if (a_g == a_s) {
      // Same average as the writer's: the stored pair is the block's best, the bound exact.
      EXPECT_EQ(counts.above_original_block, 0u);
    } else if (a_g != 10.0f) {  // at 10 no block of this corpus happens to be exceeded
      EXPECT_GT(counts.above_original_block, 0u) << "a_g " << a_g;
    }
    // Not with a much longer searcher average: the fraction at id 255 then nears 1.
    if (a_g <= a_s) {
      EXPECT_GT(counts.above_original_max, 0u) << "a_g " << a_g;
    }
  }
}

TEST(OriginalBoundsTest, OriginalBoundOfBlocksWithoutBlockMaxDataIsZero) {
  // Without norms the writer keeps no block-max pair (term frequency 0): the original bound of
  // every full block is 0 and each of its documents is above it.
  auto [unused, corpus] = block_wand_corpora();
  BoundCounts counts;
  for (const auto& word : kCorpusWords) {
    count_bound_violations(corpus, word, corpus.segment_average(), false, counts);
  }
  ASSERT_GT(counts.in_full_blocks, 1000u);
  EXPECT_EQ(counts.above_original_block, counts.in_full_blocks);
  EXPECT_EQ(counts.above_bound_in_use, 0u);
}

TEST(OriginalBoundsTest, ExactBoundsAddedInAnotherOrderFallBelowTheScoreWithoutSlack) {
  // Block-WAND adds block bounds in the order of its entries, a document's score in clause
  // order. When every bound is exactly the document's term score (the document is its blocks'
  // best), another order of the same additions can round below the score; widened, never.
  auto [corpus, unused] = block_wand_corpora();
  const float average = corpus.segment_average();
  std::map<std::string, Bm25Weight> weights;
  for (const auto& word : kCorpusWords) {
    weights.emplace(word,
                    Bm25Weight::for_term(corpus.terms.at(word).size(), corpus.max_doc, average));
  }
  std::vector<std::vector<Score>> per_doc(corpus.max_doc);
  for (const auto& word : kCorpusWords) {
    for (const auto& [doc, tf] : corpus.terms.at(word)) {
      per_doc[doc].push_back(weights.at(word).score(corpus.norms[doc], tf));
    }
  }
  size_t below = 0, checked = 0;
  for (auto& scores : per_doc) {
    if (scores.size() < 3) continue;
    Score score = -0.0f;
    for (const Score s : scores) score += s;
    std::vector<size_t> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      Score bound = -0.0f;
      for (const size_t i : order) bound += scores[i];
      ++checked;
      if (bound < score) ++below;
      ASSERT_GE(bound * kBoundSlack, score);
    } while (std::next_permutation(order.begin(), order.end()));
  }
  ASSERT_GT(checked, 100u);
  EXPECT_GT(below, 0u);
}

}  // namespace
}  // namespace vantrel
