// `TermQuery`: the documents whose field holds one exact term, ranked with BM25. Its
// `TermWeight` fixes the BM25 statistics once per searcher; per segment a `TermScorer` walks
// the term's postings and scores each document from its term frequency and field length.
//
// For top-k pruning a term scorer also bounds the score of whole postings blocks from their
// stored block-max pair. The pair was chosen with the segment's own average field length, while
// scores use the searcher's; the bound accounts for the difference so that it never falls below
// a score in the block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/fieldnorm/fieldnorm_reader.h"
#include "engine/postings/segment_postings.h"
#include "engine/query/bm25.h"
#include "engine/query/query.h"

namespace vantrel {

// Bounds in pruning are widened by this factor, so that rounding and summation order never put
// a bound below a score it covers.
inline constexpr float kBoundSlack = 1.0f + 1.0f / 65536.0f;

class TermScorer final : public Scorer {
 public:
  // `segment_average_fieldnorm`: the average field length the segment's postings writer used to
  // choose its block-max pairs (NaN when unknown: blocks are then bounded by the max score).
  // `reads_freqs`: whether the postings give real term frequencies.
  TermScorer(SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight weight,
             bool reads_freqs = true,
             float segment_average_fieldnorm = std::numeric_limits<float>::quiet_NaN());

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }
  Score score() override {
    const DocId doc = postings_.doc();
    return weight_.score(fieldnorm_id(doc), postings_.term_freq());
  }
  std::optional<VantrelError> error() const override { return postings_.error(); }

  uint32_t term_freq() const { return postings_.term_freq(); }
  bool reads_freqs() const { return reads_freqs_; }
  const Bm25Weight& bm25_weight() const { return weight_; }
  SegmentPostings& postings() { return postings_; }
  Explanation explain() const {
    const DocId doc = postings_.doc();
    return weight_.explain(fieldnorm_id(doc), postings_.term_freq());
  }

  // Pruning support. The highest score any document of this term can reach.
  Score max_score() const { return weight_.max_score(); }
  // Moves the skip reader to the block that may hold `target` without decoding it; the current
  // document stays until the next seek or advance.
  void shallow_seek(DocId target) {
    if (postings_.shallow_seek(target)) block_max_score_.reset();
  }
  DocId last_doc_in_block() const { return postings_.last_doc_in_block(); }
  // `term_scorer_block_max_score`: no document of the current block scores above it.
  Score block_max_score();

 private:
  uint8_t fieldnorm_id(DocId doc) const {
    // Damaged postings never hold documents past max_doc, but stay inside the norms regardless.
    return doc < fieldnorms_.num_docs() ? fieldnorms_.fieldnorm_id(doc) : 0;
  }

  SegmentPostings postings_;
  FieldNormReader fieldnorms_;
  Bm25Weight weight_;
  bool reads_freqs_;
  std::optional<Score> block_max_score_;
  // The last document of the block `block_max_score_` bounds.
  DocId block_max_last_doc_ = DOCSET_END;
  // The segment writer's normalisation and how it relates to the searcher's: a block's bound is
  // weight × tf / (tf + scale × segment_cache[id]).
  std::shared_ptr<const Bm25Cache> segment_cache_;
  float segment_scale_ = 1.0f;
};

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, RecordOption record_option, Bm25Weight bm25, bool scoring_enabled)
      : term_(std::move(term)),
        record_option_(record_option),
        bm25_(std::move(bm25)),
        scoring_enabled_(scoring_enabled) {}

  // `term_scorer_for_segment`.
  Result<std::unique_ptr<TermScorer>> term_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each_scored(const SegmentReader& reader,
                               const ScoredCallback& callback) const override;
  Result<void> for_each_unscored(const SegmentReader& reader,
                                 const UnscoredCallback& callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

  const Term& term() const { return term_; }
  const Bm25Weight& bm25_weight() const { return bm25_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  Term term_;
  RecordOption record_option_;
  Bm25Weight bm25_;
  bool scoring_enabled_;
};

class TermQuery final : public Query {
 public:
  TermQuery(Term term, RecordOption record_option)
      : term_(std::move(term)), record_option_(record_option) {}

  const Term& term() const { return term_; }
  RecordOption record_option() const { return record_option_; }

  std::unique_ptr<Query> clone_boxed() const override {
    return std::make_unique<TermQuery>(term_, record_option_);
  }
  // "TermQuery(Term(field=0, type=Str, "a"))"; the record option is not shown.
  std::string debug() const override { return "TermQuery(" + term_.debug() + ")"; }
  // `term_query_weight`.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  Result<std::unique_ptr<TermWeight>> term_weight(const ScoringMode& mode) const;
  void visit_terms(const TermVisitor& visitor) const override { visitor(term_, false); }

 private:
  Term term_;
  RecordOption record_option_;
};

// The single-term block-max traversal behind `TermWeight::for_each_pruning`.
void term_scorer_for_each_pruning(TermScorer& scorer, Score threshold,
                                  const PruningCallback& callback);

}  // namespace vantrel
