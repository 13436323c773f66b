// Block-max data of the postings. Every full block of 128 documents records the (fieldnorm id,
// term frequency) pair of its best-scoring document, so that block-WAND can bound a whole block
// without decoding it. "Best" is judged by BM25's term-frequency part, tf / (tf + cache[id]),
// where cache[id] is the length normalisation of fieldnorm id `id` under the field's average
// length. The BM25 weight of term queries uses the same cache, built by `bm25_cache`.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantrel {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// One factor per fieldnorm id: ((fieldnorm(id) × B) / average + (1 − B)) × K1, in f32 and in
// exactly this order, so writer and scorer agree to the bit.
using Bm25Cache = std::array<float, 256>;
Bm25Cache bm25_cache(float average_fieldnorm);

struct BlockMaxPair {
  uint8_t fieldnorm_id = 0;
  // min(term frequency, 255) as stored; readers widen 255 to 4,294,967,295.
  uint8_t term_freq = 0;
  friend bool operator==(const BlockMaxPair&, const BlockMaxPair&) = default;
};

// The pair of the document with the largest tf / (tf + cache[id]); on equal factors the later
// document wins. `fieldnorm_ids` and `term_freqs` run in parallel; both are non-empty.
BlockMaxPair select_block_max(const Bm25Cache& cache, std::span<const uint8_t> fieldnorm_ids,
                              std::span<const uint32_t> term_freqs);

}  // namespace vantrel
