// Block-max selection and the BM25 length-normalisation cache.
#include "engine/postings/block_max.h"

#include <algorithm>

#include "engine/fieldnorm/fieldnorm_id.h"

namespace vantrel {

// For each of the 256 fieldnorm ids, this decodes the id to its fieldnorm and evaluates the
// factor. For example, fieldnorm 10 with average 10 gives (7.5 / 10 + 0.25) × 1.2 = 1.2.
Bm25Cache bm25_cache(float average_fieldnorm) {
  Bm25Cache cache;
  for (size_t id = 0; id < cache.size(); ++id) {
    const float fieldnorm = static_cast<float>(id_to_fieldnorm(static_cast<uint8_t>(id)));
    cache[id] = ((fieldnorm * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
  }
  return cache;
}

BlockMaxPair select_block_max(const Bm25Cache& cache, std::span<const uint8_t> fieldnorm_ids,
                              std::span<const uint32_t> term_freqs) {
  BlockMaxPair best;
  // -1 lies below any factor a zero or positive tf yields against a positive cache entry, so the
  // first document is taken.
  float best_factor = -1.0f;
  for (size_t i = 0; i < fieldnorm_ids.size(); ++i) {
    const float tf = static_cast<float>(term_freqs[i]);
    const float factor = tf / (tf + cache[fieldnorm_ids[i]]);
    // `>=`: on equal factors the later document wins.
    if (factor >= best_factor) {
      best_factor = factor;
      best.fieldnorm_id = fieldnorm_ids[i];
      // The comparison above used the full frequency; only the stored copy is clamped to fit a
      // byte.
      best.term_freq = static_cast<uint8_t>(std::min<uint32_t>(term_freqs[i], 255));
    }
  }
  return best;
}

}  // namespace vantrel
