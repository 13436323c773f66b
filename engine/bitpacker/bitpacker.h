// Fixed-width bit packing: arrays of unsigned integers that all take the same number of bits,
// stored as one little-endian bit stream (value i at bits [i*w, (i+1)*w), bit k of the stream is
// bit k%8 of byte k/8) with nothing before or after it. `BitPacker` writes such a stream;
// `BitUnpacker` reads any value straight from the bytes and finds the rows of a run whose values
// lie in a range. Column values and table indexes of the engine are stored this way; the width
// itself is kept by the formats that use it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/writer.h"

namespace vantrel {

static_assert(std::endian::native == std::endian::little, "8-byte loads read the stream as LE");

// The width that holds `value`: its number of significant bits (0 for 0), raised to 64 above 56
// since the unpacker reads widths 57 to 63 with a single 8-byte load only for byte-aligned values.
uint8_t compute_num_bits(uint64_t value);

// The low `num_bits` bits set (all 64 for 64). Panics for widths the unpacker cannot read:
// "assertion failed: num_bits <= 7 * 8 || num_bits == 64".
uint64_t bit_mask_for_width(uint32_t num_bits);

// The little-endian word of the 8 bytes at `byte` of `data`, bytes past the end read as zero
// (all zero when `byte` is past the end).
uint64_t read_le_word_padded(std::span<const uint8_t> data, uint64_t byte);

// The bit field at bit address `bit_addr` of a little-endian bit stream (bit k is bit k%8 of byte
// k/8): the bits from there on, least significant first, under `mask` (see `bit_mask_for_width`;
// one 8-byte load serves widths up to 56 at any address, 64 only at a byte-aligned one). Bytes
// past the end of `data` read as zero, so a field near or past the end never reads out of range.
// Every fixed-width format of the engine reads its fields through this one function.
inline uint64_t read_bit_field(std::span<const uint8_t> data, uint64_t bit_addr, uint64_t mask) {
  const uint64_t byte = bit_addr >> 3;
  uint64_t word;
  if (byte + 8 <= data.size()) {
    std::memcpy(&word, data.data() + byte, 8);
  } else {
    word = read_le_word_padded(data, byte);
  }
  return (word >> (bit_addr & 7)) & mask;
}

class BitPacker {
 public:
  // Appends `value` at `num_bits` (0 to 64) bits. The value must fit; it is not masked.
  void write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& output);
  IoResult<void> write(uint64_t value, uint8_t num_bits, Write& output);

  // Writes out the bits still staged, as few whole bytes as hold them, so that a run of n values
  // of width w takes exactly ceil(n*w/8) bytes and the next run starts on a byte boundary.
  void flush(std::vector<uint8_t>& output);
  IoResult<void> flush(Write& output);
  // `flush`, then flushes the output.
  IoResult<void> close(Write& output);

 private:
  // Stages the value; returns true when a full 8-byte word is ready in `word`.
  bool stage(uint64_t value, uint8_t num_bits, uint64_t& word);

  uint64_t mini_buffer_ = 0;
  uint32_t mini_buffer_written_ = 0;  // 0 to 63
};

class BitUnpacker {
 public:
  // Panics for a width outside 0..56 and 64 (see `bit_mask_for_width`).
  explicit BitUnpacker(uint32_t num_bits);

  uint32_t num_bits() const { return num_bits_; }
  uint64_t mask() const { return mask_; }

  // The value at `index`. Fewer than 8 bytes after the value's first byte are read as if
  // zero-padded; an index whose first byte lies past the data is a bug (panics).
  uint64_t get(uint32_t index, std::span<const uint8_t> data) const {
    const uint64_t addr_in_bits = static_cast<uint64_t>(index) * num_bits_;
    // Width 0 keeps every address at 0, so it never panics.
    if ((addr_in_bits >> 3) > data.size()) [[unlikely]] {
      panic_past_the_data(addr_in_bits >> 3, data.size());
    }
    return read_bit_field(data, addr_in_bits, mask_);
  }

  // The value-range lookup: replaces `output` with every id of [start, end), ascending, whose
  // value v has low <= v <= high. Widths up to 32 bits are decoded in blocks of 32 and filtered
  // in place; wider values are tested one by one. A run past the data is a bug: panics with
  // "Requested index is out of bounds.".
  void unpack_u32_batch(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                        std::span<const uint8_t> data, std::vector<uint32_t>& output) const;

 private:
  [[noreturn]] static void panic_past_the_data(uint64_t addr, size_t len);

  uint32_t num_bits_;
  uint64_t mask_;
};

// Decodes 32 values of `num_bits` (0 to 32) bits from `block` (4 * num_bits bytes, the first
// value at bit 0) into `out`.
void unpack_block32(uint32_t num_bits, const uint8_t* block, uint32_t* out);

// The filtering step of the range lookup, in place: for each value i of `values` in order whose
// value lies in [low, high], writes start_id + i at the next output position. Returns how many
// were written. The vector form does the same 8 values at a time; call it only when
// `filter_range_has_avx2()`.
size_t filter_range_scalar(uint32_t low, uint32_t high, uint32_t start_id,
                           std::span<uint32_t> values);
size_t filter_range_avx2(uint32_t low, uint32_t high, uint32_t start_id,
                         std::span<uint32_t> values);
// Whether this processor runs the vector form (decided once per process).
bool filter_range_has_avx2();

}  // namespace vantrel
