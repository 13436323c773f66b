// Fieldnorm ids: the one-byte logarithmic code of a field's token count in a document. Counts 0
// to 40 have ids of their own; above that each group of 8 ids spans a doubling range with 8
// evenly spaced values. The ".fieldnorm" file stores ids, BM25 and the block-max data of the
// postings turn them back into token counts through the 256-entry table.
#pragma once

#include <array>
#include <cstdint>

namespace vantrel {

// table[i] = i below 24; then with k = i - 24, e = k >> 3, m = k & 7: 24 + m when e = 0, else
// 24 + (8 + m) * 2^(e - 1). Strictly increasing, from 0 to 2,013,265,944.
inline constexpr std::array<uint32_t, 256> kFieldNormTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    if (i < 24) {
      table[i] = i;
      continue;
    }
    const uint32_t k = i - 24, e = k >> 3, m = k & 7;
    table[i] = e == 0 ? 24 + m : 24 + ((8 + m) << (e - 1));
  }
  return table;
}();

// The token count an id stands for.
inline uint32_t id_to_fieldnorm(uint8_t id) { return kFieldNormTable[id]; }

// The largest id whose table value is at most `fieldnorm` (0 for 0, 255 from 2,013,265,944 on).
inline uint8_t fieldnorm_to_id(uint32_t fieldnorm) {
  // Branch-free binary search: eight halvings, the first against table[128].
  uint32_t at = 0;
  for (uint32_t step = 128; step > 0; step >>= 1) {
    at += kFieldNormTable[at + step] <= fieldnorm ? step : 0;
  }
  return static_cast<uint8_t>(at);
}

}  // namespace vantrel
