/*
 * Packs unsigned integers of one bit width into a byte stream and reads ranges of them back.
 * BitPacker gathers values in a 64-bit mini buffer, appends each completed word as 8 bytes, and on
 * flush appends only the bytes that hold written bits. BitUnpacker's batch path decodes a range of
 * values in three parts: single values up to a byte-aligned start, blocks of 32 through a decoder
 * specialised per width, then single values again. It then filters the decoded values in place
 * down to the ids whose value lies in [low, high], using an AVX2 routine when the CPU reports
 * support and a scalar loop otherwise.
 */
#include "engine/bitpacker/bitpacker.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include "engine/common/panic.h"

namespace vantrel {

// bit_width gives the bits needed (0 for 0, 3 for 5); any result above 56 becomes 64, matching the
// widths bit_mask_for_width accepts. Example: 2^57 needs 58 bits and gets 64.
uint8_t compute_num_bits(uint64_t value) {
  uint8_t bits = static_cast<uint8_t>(std::bit_width(value));
  return bits > 56 ? 64 : bits;
}

// Width 64 is special-cased to all ones, because shifting a 64-bit value by 64 is undefined.
uint64_t bit_mask_for_width(uint32_t num_bits) {
  VANTREL_ASSERT(num_bits <= 7 * 8 || num_bits == 64,
                 "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  return num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

// Copies up to 8 bytes starting at `byte` into a zeroed buffer, so bytes past the end read as zero
// and a start at or past the end gives 0.
uint64_t read_le_word_padded(std::span<const uint8_t> data, uint64_t byte) {
  uint8_t buf[8] = {};
  if (byte < data.size()) {
    std::memcpy(buf, data.data() + byte, std::min<uint64_t>(8, data.size() - byte));
  }
  uint64_t word;
  std::memcpy(&word, buf, 8);
  return word;
}

// ---- BitPacker ----------------------------------------------------------------------------------

bool BitPacker::stage(uint64_t value, uint8_t num_bits, uint64_t& word) {
  assert(num_bits <= 64);
  assert(num_bits == 64 || (value >> num_bits) == 0);  // the value must fit its width
  // The value goes above the bits already held. Example: 60 bits held plus 10 more makes 70, so
  // the full word is emitted, 6 bits remain, and the next buffer is value >> 4. When exactly 64
  // bits are reached, the buffer is set to zero, which also avoids shifting a value right by 64.
  mini_buffer_ |= value << mini_buffer_written_;
  mini_buffer_written_ += num_bits;
  if (mini_buffer_written_ < 64) return false;
  word = mini_buffer_;
  mini_buffer_written_ -= 64;
  // The bits of `value` that did not fit the full word start the next one.
  mini_buffer_ = mini_buffer_written_ > 0 ? value >> (num_bits - mini_buffer_written_) : 0;
  return true;
}

void BitPacker::write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& output) {
  uint64_t word;
  // Bytes are appended only when a word completes; a partial word stays buffered until flush.
  if (stage(value, num_bits, word)) {
    uint8_t bytes[8];
    std::memcpy(bytes, &word, 8);
    output.insert(output.end(), bytes, bytes + 8);
  }
}

IoResult<void> BitPacker::write(uint64_t value, uint8_t num_bits, Write& output) {
  uint64_t word;
  if (!stage(value, num_bits, word)) return {};
  uint8_t bytes[8];
  std::memcpy(bytes, &word, 8);
  return output.write_all(std::span<const uint8_t>(bytes, 8));
}

void BitPacker::flush(std::vector<uint8_t>& output) {
  if (mini_buffer_written_ == 0) return;
  uint8_t bytes[8];
  std::memcpy(bytes, &mini_buffer_, 8);
  // Only the bytes holding written bits are appended: 13 pending bits give 2 bytes. The higher
  // bits of the last byte are zero, because stage keeps only the leftover bits of a value.
  output.insert(output.end(), bytes, bytes + (mini_buffer_written_ + 7) / 8);
  mini_buffer_ = 0;
  mini_buffer_written_ = 0;
}

IoResult<void> BitPacker::flush(Write& output) {
  if (mini_buffer_written_ == 0) return {};
  uint8_t bytes[8];
  std::memcpy(bytes, &mini_buffer_, 8);
  // The buffer is reset before the write is attempted, whatever its outcome.
  size_t n = (mini_buffer_written_ + 7) / 8;
  mini_buffer_ = 0;
  mini_buffer_written_ = 0;
  return output.write_all(std::span<const uint8_t>(bytes, n));
}

// Flushes the pending bits and then the writer itself, returning the first error.
IoResult<void> BitPacker::close(Write& output) {
  if (auto r = flush(output); !r) return r;
  return output.flush();
}

// ---- BitUnpacker --------------------------------------------------------------------------------

BitUnpacker::BitUnpacker(uint32_t num_bits)
    : num_bits_(num_bits), mask_(bit_mask_for_width(num_bits)) {}

void BitUnpacker::panic_past_the_data(uint64_t addr, size_t len) {
  panic(fmt::format("range start index {} out of range for slice of length {}", addr, len));
}

namespace {

// One decoder per width, so that shifts and word indexes are constants of the unrolled loop.
// Values are read from the stream as consecutive little-endian 32-bit words.
template <uint32_t W>
void unpack_block32_width(const uint8_t* in, uint32_t* out) {
  // Width 0 reads no input bytes, and all 32 values are zero.
  if constexpr (W == 0) {
    std::fill(out, out + 32, 0u);
  } else {
    // Thirty-two values of width W take exactly 32·W bits, that is W 32-bit words; these are
    // copied into locals before decoding.
    uint32_t words[W];
    std::memcpy(words, in, 4 * W);
    constexpr uint32_t kMask = W == 32 ? ~0u : (1u << W) - 1;
#pragma GCC unroll 32
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t bit = j * W;
      const uint32_t word = bit >> 5;
      const uint32_t offset = bit & 31;
      uint32_t v = words[word] >> offset;
      // A value that crosses a word boundary takes its high bits from the next word. Example: W =
      // 5 and j = 6 start at bit 30, so 2 bits come from words[0] and 3 from words[1]. The packed
      // bits end exactly at word W, so word + 1 never passes it.
      if (offset + W > 32) v |= words[word + 1] << (32 - offset);
      out[j] = v & kMask;
    }
  }
}

using BlockDecoder = void (*)(const uint8_t*, uint32_t*);

template <size_t... W>
constexpr std::array<BlockDecoder, sizeof...(W)> make_decoders(std::index_sequence<W...>) {
  // The table position equals the width: kBlockDecoders[w] decodes width w, for w from 0 to 32.
  return {&unpack_block32_width<static_cast<uint32_t>(W)>...};
}

constexpr auto kBlockDecoders = make_decoders(std::make_index_sequence<33>());

// For each 8-bit match mask, the lanes to gather so that matching ids come first, in order.
constexpr std::array<std::array<uint32_t, 8>, 256> make_compress_table() {
  // Example: mask 0b101 gives lanes 0 and 2 followed by zeros; the zero-filled slots only fill
  // output positions past the match count.
  std::array<std::array<uint32_t, 8>, 256> table{};
  for (uint32_t mask = 0; mask < 256; ++mask) {
    uint32_t n = 0;
    for (uint32_t lane = 0; lane < 8; ++lane) {
      if (mask & (1u << lane)) table[mask][n++] = lane;
    }
    for (; n < 8; ++n) table[mask][n] = 0;
  }
  return table;
}

// Each row is eight 32-bit lanes, 32 bytes in all, and the alignment allows the aligned load in
// filter_range_avx2.
alignas(32) constexpr auto kCompressTable = make_compress_table();

}  // namespace

// Widths above 32 are rejected because the table holds decoders only for 0 to 32.
void unpack_block32(uint32_t num_bits, const uint8_t* block, uint32_t* out) {
  VANTREL_ASSERT(num_bits <= 32, "block width above 32 bits");
  kBlockDecoders[num_bits](block, out);
}

// Compacts in place without branching on the outcome: slot pos receives the id start_id + i, and
// pos advances only when the value is in range. Since pos ≤ i, only slots already read are
// overwritten. Example: values {7, 1, 9}, range [5, 9] and start_id 100 give {100, 102, …} and
// return 2.
size_t filter_range_scalar(uint32_t low, uint32_t high, uint32_t start_id,
                           std::span<uint32_t> values) {
  size_t pos = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t v = values[i];
    values[pos] = start_id + static_cast<uint32_t>(i);
    pos += static_cast<size_t>((v >= low) & (v <= high));
  }
  return pos;
}

__attribute__((target("avx2"))) size_t filter_range_avx2(uint32_t low, uint32_t high,
                                                         uint32_t start_id,
                                                         std::span<uint32_t> values) {
  const size_t n = values.size();
  uint32_t* data = values.data();
  const __m256i low_v = _mm256_set1_epi32(static_cast<int>(low));
  const __m256i high_v = _mm256_set1_epi32(static_cast<int>(high));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  size_t pos = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    // Unsigned low <= v <= high through unsigned min/max.
    const __m256i ge = _mm256_cmpeq_epi32(_mm256_max_epu32(v, low_v), v);
    const __m256i le = _mm256_cmpeq_epi32(_mm256_min_epu32(v, high_v), v);
    // Taking the sign bit of each 32-bit lane gives one bit per lane, so mask is a number from 0
    // to 255.
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(ge, le)));
    const __m256i ids = _mm256_add_epi32(
        _mm256_set1_epi32(static_cast<int>(start_id + static_cast<uint32_t>(i))), lanes);
    // The row moves the ids of matching lanes to the front; the lanes stored after them lie past
    // the new pos and are overwritten later or cut off by the returned count.
    const __m256i perm =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompressTable[mask].data()));
    // Writes at most up to index i + 7, all of which were loaded above.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + pos),
                        _mm256_permutevar8x32_epi32(ids, perm));
    pos += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(mask)));
  }
  // The last values that do not fill 8 lanes are handled as in the scalar filter.
  for (; i < n; ++i) {
    const uint32_t v = data[i];
    data[pos] = start_id + static_cast<uint32_t>(i);
    pos += static_cast<size_t>((v >= low) & (v <= high));
  }
  return pos;
}

// The CPU query runs once, and the cached answer is reused on every call.
bool filter_range_has_avx2() {
  static const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kHasAvx2;
}

void BitUnpacker::unpack_u32_batch(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                   std::span<const uint8_t> data,
                                   std::vector<uint32_t>& output) const {
  // Values wider than 32 bits cannot use the 32-bit block decoders, so each value is read with get
  // and compared in 64 bits.
  if (num_bits_ > 32) {
    // One by one, without a branch on the outcome (matches are unpredictable).
    output.resize(end > start ? end - start : 0);
    size_t pos = 0;
    for (uint32_t id = start; id < end; ++id) {
      const uint64_t v = get(id, data);
      output[pos] = id;
      pos += static_cast<size_t>((low <= v) & (v <= high));
    }
    output.resize(pos);
    return;
  }
  constexpr uint64_t kU32Max = 0xFFFF'FFFFull;
  // Values of at most 32 bits are never above 2^32 − 1, so such a `low` matches nothing; `high` is
  // clamped to that maximum so that its 32-bit cast keeps its meaning.
  if (low > kU32Max) {
    output.clear();
    return;
  }
  const uint32_t low32 = static_cast<uint32_t>(low);
  const uint32_t high32 = static_cast<uint32_t>(std::min(high, kU32Max));
  const uint32_t n = end > start ? end - start : 0;
  output.resize(n);
  // 64-bit arithmetic: the product overflows 32 bits for long columns.
  const uint64_t needed = (static_cast<uint64_t>(num_bits_) * end + 7) / 8;
  VANTREL_ASSERT(needed <= data.size(), "Requested index is out of bounds.");
  uint32_t* out = output.data();

  if (num_bits_ == 0) {
    std::fill(out, out + n, 0u);
  } else if (n < 40 - start % 8) {
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
  } else {
    // Single values up to the next multiple of 8, whose first bit is byte aligned; then blocks.
    uint32_t i = 0;
    // Eight values of width W take exactly W bytes, so a value whose index is a multiple of 8
    // starts on a byte boundary. Example: start 13 and width 5 give a head of 3, and the first
    // block begins at value 16, byte 10. An aligned start still takes 8 single values.
    const uint32_t head = 8 - start % 8;
    for (; i < head; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
    const auto decode = kBlockDecoders[num_bits_];
    for (; i + 32 <= n; i += 32) {
      // The decoder reads 4·W bytes from here; these fall within the bytes needed up to `end` that
      // were checked above.
      const uint64_t byte = static_cast<uint64_t>(num_bits_) * (start + i) / 8;
      decode(data.data() + byte, out + i);
    }
    // Values after the last full block are read one by one.
    for (; i < n; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
  }

  std::span<uint32_t> values(out, n);
  // Both filters overwrite the decoded values with the ids of matches, in order, and return how
  // many were kept; the vector is then cut to that count.
  const size_t kept = filter_range_has_avx2() ? filter_range_avx2(low32, high32, start, values)
                                              : filter_range_scalar(low32, high32, start, values);
  output.resize(kept);
}

}  // namespace vantrel
