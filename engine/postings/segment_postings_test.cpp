/*
 * Round-trips a seeded random corpus through the field postings serializer and back through the
 * cursor, comparing it with a model list of documents and positions for each term. The term
 * frequency of a model document is the number of its positions, so one model serves all three
 * record options. Advance and seek are checked for every pair of written and requested options.
 * Block-max pairs are checked against a brute-force recomputation, and shallow seek against known
 * block boundaries. The empty cursor and empty reader are checked for their end state.
 */
#include "engine/postings/segment_postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "engine/fieldnorm/fieldnorm_id.h"
#include "engine/postings/postings_test_support.h"

namespace vantrel {
namespace {

using testing::FieldBytes;
using testing::key;
using testing::open_field;
using testing::write_field;

// The model of one term: its documents with term frequencies and positions.
struct ModelDoc {
  // Strictly increasing across a term's documents, as random_term builds them.
  DocId doc;
  // Absolute and increasing; write_corpus turns them into deltas.
  std::vector<uint32_t> positions;
};
using ModelTerm = std::vector<ModelDoc>;

// Number of documents the field is opened with, and the length of the norms table indexed by doc.
constexpr DocId kMaxDoc = 2000000;

// Dense lists start at 0 and step by 1 or 2. Sparse lists start below 50 and step by 1–20, or, one
// time in four, by up to 3000, so they jump over whole blocks.
ModelTerm random_term(std::mt19937& rng, size_t num_docs, bool dense) {
  ModelTerm term;
  DocId doc = dense ? 0 : rng() % 50;
  for (size_t i = 0; i < num_docs; ++i) {
    ModelDoc d;
    d.doc = doc;
    // Mostly short lists, sometimes long ones so that position blocks span documents.
    const uint32_t tf = rng() % 16 == 0 ? 100 + rng() % 300 : 1 + rng() % 4;
    uint32_t pos = rng() % 10;
    for (uint32_t k = 0; k < tf; ++k) {
      d.positions.push_back(pos);
      // One gap in eight is up to 70000 instead of 1–5, which forces wide bit widths for position
      // deltas.
      pos += 1 + rng() % (rng() % 8 == 0 ? 70000 : 5);
    }
    term.push_back(std::move(d));
    doc += dense ? 1 + rng() % 2 : 1 + rng() % (rng() % 4 == 0 ? 3000 : 20);
  }
  return term;
}

// The doc counts that matter: around one block, two blocks, and many blocks.
const size_t kDocCounts[] = {1, 2, 127, 128, 129, 255, 256, 257, 1000, 3000};

// std::map hands terms to the serializer in sorted name order.
struct Corpus {
  std::map<std::string, ModelTerm> terms;
  // One fieldnorm id per document, indexed by doc id.
  std::vector<uint8_t> norms;
  uint64_t total_tokens = 0;
};

// Builds twenty terms, a sparse and a dense one per count. The names are zero-padded (t000, t001,
// …) so map order equals creation order, and a given seed always yields the same corpus.
Corpus random_corpus(uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus corpus;
  int i = 0;
  for (size_t n : kDocCounts) {
    for (bool dense : {false, true}) {
      char name[16];
      std::snprintf(name, sizeof name, "t%03d", i++);
      corpus.terms[name] = random_term(rng, n, dense);
    }
  }
  corpus.norms.resize(kMaxDoc);
  for (uint8_t& id : corpus.norms) id = static_cast<uint8_t>(rng() % 60);
  // 17 tokens per document, so the average field length used by block-max is exactly 17.
  corpus.total_tokens = uint64_t{kMaxDoc} * 17;
  return corpus;
}

FieldBytes write_corpus(const Corpus& corpus, RecordOption option) {
  return write_field(
      option,
      [&](FieldPostingsSerializer& s) {
        std::vector<uint32_t> deltas;
        for (const auto& [name, term] : corpus.terms) {
          ASSERT_TRUE(s.new_term(key(name), static_cast<uint32_t>(term.size()), true));
          for (const ModelDoc& d : term) {
            deltas.clear();
            uint32_t prev = 0;
            for (uint32_t p : d.positions) {
              // The first delta is the position itself, since prev starts at 0.
              deltas.push_back(p - prev);
              prev = p;
            }
            const auto tf = static_cast<uint32_t>(d.positions.size());
            s.write_doc(d.doc, tf,
                        option == RecordOption::WithFreqsAndPositions
                            ? std::span<const uint32_t>(deltas)
                            : std::span<const uint32_t>());
          }
          ASSERT_TRUE(s.close_term());
        }
      },
      FieldNormReader(SharedBytes::copy_of(corpus.norms)), corpus.total_tokens);
}

// Reading with a richer option than the field was written with yields only what was written, which
// AdvanceMatchesModel relies on.
SegmentPostings open_term(const InvertedIndexReader& reader, const std::string& name,
                          RecordOption requested) {
  auto info = reader.get_term_info(key(name));
  EXPECT_TRUE(info && *info);
  auto postings = reader.read_postings_from_terminfo(**info, requested);
  EXPECT_TRUE(postings);
  return std::move(*postings);
}

class PostingsRoundTrip : public ::testing::TestWithParam<RecordOption> {};

TEST_P(PostingsRoundTrip, AdvanceMatchesModel) {
  const RecordOption field_option = GetParam();
  const Corpus corpus = random_corpus(7);
  const FieldBytes bytes = write_corpus(corpus, field_option);
  auto reader = open_field(bytes, field_option, kMaxDoc, corpus.total_tokens);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->total_num_tokens(), corpus.total_tokens);
  for (RecordOption requested :
       {RecordOption::Basic, RecordOption::WithFreqs, RecordOption::WithFreqsAndPositions}) {
    // Frequencies are read only when both the field and the request have them; otherwise term_freq
    // is 1.
    const bool freqs = requested != RecordOption::Basic && field_option != RecordOption::Basic;
    const bool positions = requested == RecordOption::WithFreqsAndPositions &&
                           field_option == RecordOption::WithFreqsAndPositions;
    for (const auto& [name, term] : corpus.terms) {
      SCOPED_TRACE(name);
      SegmentPostings postings = open_term(*reader, name, requested);
      EXPECT_EQ(postings.size_hint(), term.size());
      EXPECT_EQ(postings.has_positions(), positions);
      std::vector<uint32_t> got;
      for (const ModelDoc& d : term) {
        ASSERT_EQ(postings.doc(), d.doc);
        ASSERT_EQ(postings.term_freq(), freqs ? d.positions.size() : 1u);
        postings.positions(got);
        if (positions) {
          ASSERT_EQ(got, d.positions);
        } else {
          ASSERT_TRUE(got.empty());
        }
        postings.advance();
      }
      // Past the model's last document the cursor is at DOCSET_END and stays there.
      EXPECT_EQ(postings.doc(), DOCSET_END);
      EXPECT_EQ(postings.advance(), DOCSET_END);
      EXPECT_FALSE(postings.error());
    }
  }
}

// Targets grow by random steps scaled by the term's average gap. Round 0 mostly lands inside the
// current block; later rounds take steps up to 40·round gaps, skipping blocks.
TEST_P(PostingsRoundTrip, SeekMatchesLowerBound) {
  const RecordOption field_option = GetParam();
  const Corpus corpus = random_corpus(11);
  const FieldBytes bytes = write_corpus(corpus, field_option);
  auto reader = open_field(bytes, field_option, kMaxDoc);
  std::mt19937 rng(3);
  for (const auto& [name, term] : corpus.terms) {
    SCOPED_TRACE(name);
    std::vector<DocId> docs;
    for (const ModelDoc& d : term) docs.push_back(d.doc);
    for (int round = 0; round < 4; ++round) {
      SegmentPostings postings = open_term(*reader, name, field_option);
      DocId target = 0;
      std::vector<uint32_t> got;
      while (true) {
        // For example, 1000 docs ending at doc 2998 give gap 2998/1000 + 2 = 4, so round 0 steps
        // by 0–3 and round 2 by 0–319.
        const DocId gap = docs.back() / static_cast<DocId>(docs.size()) + 2;
        target += rng() % (round == 0 ? gap : gap * 40 * round);
        auto it = std::lower_bound(docs.begin(), docs.end(), target);
        // A target below the current doc leaves the cursor where it is.
        const DocId expected = std::max<DocId>(it == docs.end() ? DOCSET_END : *it,
                                               postings.doc() >= target ? postings.doc() : 0);
        ASSERT_EQ(postings.seek(target), expected) << "target " << target;
        if (expected == DOCSET_END) break;
        // The model document that the cursor stopped on, used to check its positions.
        const ModelDoc& d = term[static_cast<size_t>(
            std::lower_bound(docs.begin(), docs.end(), expected) - docs.begin())];
        if (field_option == RecordOption::WithFreqsAndPositions) {
          postings.positions(got);
          ASSERT_EQ(got, d.positions);
        }
      }
      // Seeking DOCSET_END on an exhausted cursor keeps it there without error.
      EXPECT_EQ(postings.seek(DOCSET_END), DOCSET_END);
      EXPECT_FALSE(postings.error());
    }
    SegmentPostings past = open_term(*reader, name, field_option);
    EXPECT_EQ(past.seek(docs.back() + 1), DOCSET_END);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, PostingsRoundTrip,
                         ::testing::Values(RecordOption::Basic, RecordOption::WithFreqs,
                                           RecordOption::WithFreqsAndPositions));

// Block-max pairs recomputed from scratch: the factor tf / (tf + k1·(1 − b + b·len/avg)) of
// every document of every full block, the later document winning ties.
TEST(BlockMax, PairsMatchBruteForce) {
  const Corpus corpus = random_corpus(5);
  const FieldBytes bytes = write_corpus(corpus, RecordOption::WithFreqs);
  auto reader = open_field(bytes, RecordOption::WithFreqs, kMaxDoc);
  // 17.0, from the corpus's 17 tokens per document.
  const float average = static_cast<float>(corpus.total_tokens) / static_cast<float>(kMaxDoc);
  size_t blocks_checked = 0;
  for (const auto& [name, term] : corpus.terms) {
    SegmentPostings postings = open_term(*reader, name, RecordOption::WithFreqs);
    // Only full blocks have skip entries with block-max pairs; the tail is not checked.
    for (size_t start = 0; start + POSTINGS_BLOCK_LEN <= term.size(); start += POSTINGS_BLOCK_LEN) {
      float best = -1.0f;
      uint8_t best_id = 0;
      uint32_t best_tf = 0;
      for (size_t i = start; i < start + POSTINGS_BLOCK_LEN; ++i) {
        const uint8_t id = corpus.norms[term[i].doc];
        const float tf = static_cast<float>(term[i].positions.size());
        // k1 = 1.2 and b = 0.75, rearranged as ((len·0.75)/avg + 0.25)·1.2.
        const float norm =
            ((static_cast<float>(kFieldNormTable[id]) * 0.75f) / average + 0.25f) * 1.2f;
        const float factor = tf / (tf + norm);
        // Using >= lets the later document win ties, matching the pair the writer keeps.
        if (factor >= best) {
          best = factor;
          best_id = id;
          best_tf = static_cast<uint32_t>(term[i].positions.size());
        }
      }
      // Moves the skip reader onto the block holding the block's first document.
      postings.shallow_seek(term[start].doc);
      ASSERT_EQ(postings.last_doc_in_block(), term[start + POSTINGS_BLOCK_LEN - 1].doc);
      EXPECT_EQ(postings.skip_reader().block_max_fieldnorm_id(), best_id);
      EXPECT_EQ(postings.skip_reader().block_max_term_freq(),
                best_tf >= 255 ? 0xFFFFFFFFu : best_tf);
      ++blocks_checked;
    }
  }
  // The counts give 37 full blocks per option pair (1+1+1+2+2+7+23) times two density variants, 74
  // in all.
  EXPECT_GT(blocks_checked, 20u);
}

// Docs 0, 3, …, 2997: seven full blocks of 128 and a tail of 104.
TEST(ShallowSeek, MovesOnlyTheSkipReader) {
  ModelTerm term;
  for (DocId d = 0; d < 1000; ++d) term.push_back({d * 3, {0}});
  Corpus corpus;
  corpus.terms["t"] = term;
  corpus.norms.assign(kMaxDoc, 1);
  corpus.total_tokens = kMaxDoc;
  auto reader =
      open_field(write_corpus(corpus, RecordOption::WithFreqs), RecordOption::WithFreqs, kMaxDoc);
  SegmentPostings postings = open_term(*reader, "t", RecordOption::WithFreqs);
  // The first block ends at doc 127·3 = 381.
  EXPECT_EQ(postings.last_doc_in_block(), 127u * 3);
  // Block 0 ends at 381 and block 1 at 765, both below 1000, so the reader moves twice and reports
  // a move.
  EXPECT_TRUE(postings.shallow_seek(1000));
  // Block 2 holds docs 256·3 … 383·3; the current doc has not moved.
  EXPECT_EQ(postings.last_doc_in_block(), 383u * 3);
  EXPECT_EQ(postings.doc(), 0u);
  // Block 2 already ends at or after 1000, so nothing moves.
  EXPECT_FALSE(postings.shallow_seek(1000));
  // Decodes block 2 and finds 334·3 = 1002, the first doc at or above 1000.
  EXPECT_EQ(postings.seek(1000), 1002u);
  // The last full block ends at 895·3 = 2685, below 2999, so the reader steps onto the tail.
  EXPECT_TRUE(postings.shallow_seek(2999));
  EXPECT_EQ(postings.last_doc_in_block(), DOCSET_END);
  // The skip reader has moved, so advance loads the tail from its start, doc 896·3 = 2688.
  EXPECT_EQ(postings.advance(), 896u * 3);
}

TEST(EmptyPostings, StayAtTheEnd) {
  SegmentPostings postings = SegmentPostings::empty();
  EXPECT_EQ(postings.doc(), DOCSET_END);
  EXPECT_EQ(postings.advance(), DOCSET_END);
  EXPECT_EQ(postings.seek(5), DOCSET_END);
  EXPECT_EQ(postings.size_hint(), 0u);
  auto reader = InvertedIndexReader::empty(RecordOption::WithFreqs);
  auto info = reader->get_term_info(key("x"));
  ASSERT_TRUE(info);
  // The lookup succeeds but finds no term.
  EXPECT_FALSE(*info);
  EXPECT_EQ(reader->total_num_tokens(), 0u);
}

}  // namespace
}  // namespace vantrel
