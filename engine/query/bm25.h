// BM25 scoring: `Bm25Weight` holds a term's idf-derived weight and the length normalisation of
// every fieldnorm id (the 256-entry cache the postings writer also uses to choose block-max
// pairs), and scores a (fieldnorm id, term frequency) pair. All arithmetic is in f32 and in a
// fixed order, so scores are the same bits in every build.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/postings/block_max.h"
#include "engine/query/doc_set.h"
#include "engine/query/explanation.h"

namespace vantrel {

inline constexpr float kBm25K1PlusOne = 2.2f;

class Bm25Weight {
 public:
  // `bm25_weight_for_term`: n documents hold the term out of N, average fieldnorm as given.
  static Bm25Weight for_term(uint64_t doc_freq, uint64_t total_num_docs, float average_fieldnorm);
  // The weight of a term query built without scoring: idf 1 ("<no score>"), average 1.
  static Bm25Weight without_scoring();

  // A copy whose weight is multiplied by `boost`.
  Bm25Weight boosted(Score boost) const;

  Score score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float t = static_cast<float>(term_freq);
    return t / ((*cache_)[fieldnorm_id] + t) * weight_;
  }
  // The term-frequency part is a fraction below 1, so no document scores above the weight.
  Score max_score() const { return weight_; }
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  Score weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const Bm25Cache& cache() const { return *cache_; }
  const std::shared_ptr<const Bm25Cache>& shared_cache() const { return cache_; }
  const Explanation& idf_explanation() const { return *idf_explanation_; }

 private:
  Bm25Weight(std::shared_ptr<const Explanation> idf_explanation, Score weight,
             std::shared_ptr<const Bm25Cache> cache, float average_fieldnorm)
      : idf_explanation_(std::move(idf_explanation)),
        weight_(weight),
        cache_(std::move(cache)),
        average_fieldnorm_(average_fieldnorm) {}

  std::shared_ptr<const Explanation> idf_explanation_;
  Score weight_;
  std::shared_ptr<const Bm25Cache> cache_;
  float average_fieldnorm_;
};

inline Bm25Weight bm25_weight_for_term(uint64_t doc_freq, uint64_t total_num_docs,
                                       float average_fieldnorm) {
  return Bm25Weight::for_term(doc_freq, total_num_docs, average_fieldnorm);
}

}  // namespace vantrel
