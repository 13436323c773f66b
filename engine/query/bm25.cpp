// BM25 weights and their explanations; see bm25.h.
#include "engine/query/bm25.h"

#include <cmath>

#include "engine/fieldnorm/fieldnorm_id.h"

namespace vantrel {

// idf is log(1 + (N - n + 0.5) / (n + 0.5)), and the stored weight is (k1 + 1) times it. For n = 1
// and N = 3000 the ratio is 2999.5 / 1.5 ≈ 1999.7, so idf ≈ log(2000.7) ≈ 7.60 and the weight ≈
// 16.7. The ratio is never negative, even when `rest` is clamped to 0, so the log's argument stays
// above 1 and idf stays above 0.
Bm25Weight Bm25Weight::for_term(uint64_t doc_freq, uint64_t total_num_docs,
                                float average_fieldnorm) {
  // Both counts include deleted documents, so n never exceeds N; a damaged dictionary could
  // still claim more, which must not wrap around.
  const uint64_t rest = total_num_docs >= doc_freq ? total_num_docs - doc_freq : 0;
  const float n = static_cast<float>(doc_freq);
  const float idf = std::log((static_cast<float>(rest) + 0.5f) / (0.5f + n) + 1.0f);
  auto explanation =
      std::make_shared<Explanation>("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
  explanation->add_const("n, number of docs containing this term", n);
  explanation->add_const("N, total number of docs", static_cast<float>(total_num_docs));
  return Bm25Weight(std::move(explanation), kBm25K1PlusOne * idf,
                    std::make_shared<const Bm25Cache>(bm25_cache(average_fieldnorm)),
                    average_fieldnorm);
}

Bm25Weight Bm25Weight::without_scoring() {
  // The cache is built once, on the first call, and shared by every unscored weight. With idf 1
  // the weight is 2.2, so each score is 2.2 · tf / (cache + tf).
  static const std::shared_ptr<const Bm25Cache> cache =
      std::make_shared<const Bm25Cache>(bm25_cache(1.0f));
  return Bm25Weight(std::make_shared<Explanation>("<no score>", 1.0f), kBm25K1PlusOne * 1.0f, cache,
                    1.0f);
}

Bm25Weight Bm25Weight::boosted(Score boost) const {
  // The idf explanation and cache are shared, not rebuilt. The root value of `explain` carries the
  // boost, while its idf detail stays unboosted.
  return Bm25Weight(idf_explanation_, weight_ * boost, cache_, average_fieldnorm_);
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const float t = static_cast<float>(term_freq);
  // This is the same fraction `score` computes. Multiplied by `weight_` on the root below, it
  // yields the same bits as `score`, because f32 multiplication is commutative.
  const float tf_part = t / ((*cache_)[fieldnorm_id] + t);
  Explanation tf_explanation("freq / (freq + k1 * (1 - b + b * dl / avgdl))", tf_part);
  tf_explanation.add_const("freq, occurrences of term within document", t);
  tf_explanation.add_const("k1, term saturation parameter", kBm25K1);
  tf_explanation.add_const("b, length normalization parameter", kBm25B);
  tf_explanation.add_const("dl, length of field",
                           static_cast<float>(id_to_fieldnorm(fieldnorm_id)));
  tf_explanation.add_const("avgdl, average length of field", average_fieldnorm_);

  Explanation root("TermQuery, product of...", weight_ * tf_part);
  root.add_const("(K1+1)", kBm25K1PlusOne);
  root.add_detail(*idf_explanation_);
  root.add_detail(std::move(tf_explanation));
  return root;
}

}  // namespace vantrel
