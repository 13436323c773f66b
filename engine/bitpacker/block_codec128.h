// The codec of postings blocks: 128 unsigned 32-bit integers bit-packed at one width b (0 to 32)
// into exactly 16 * b bytes, read as b groups of four little-endian u32 words (lanes 0 to 3).
// Lane l holds v[l], v[4 + l], ..., v[124 + l]; its j-th value occupies bits j*b .. j*b + b - 1
// of the lane's bit stream, least significant bit first, and bit s of that stream is bit s % 32
// of the lane's word in group s / 32. Width 0 writes nothing and reads all zeros.
//
// The postings serializer packs document-id deltas (minus one) and term frequencies (minus one)
// and positions; the postings readers unpack them, with the deltas undone in the same pass.
// Two paths give identical bytes: SSE2, whose four 32-bit lanes are exactly this layout, and a
// portable scalar path. The path is chosen when the codec is made, so tests run both.
//
// Callers pass whole blocks: 128 values, and for reading at least 16 * b bytes with b <= 32
// (readers check the width and the length against the file first; anything else is a bug).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel {

constexpr size_t kCodecBlockLen = 128;
constexpr uint8_t kCodecMaxBits = 32;
// The document before a term's first block: the strict delta of its first document is then the
// document itself.
constexpr uint32_t kNoPrevDoc = 0xFFFFFFFF;

enum class BlockCodecPath { Scalar, Sse2 };

// The fastest path this processor runs.
BlockCodecPath best_block_codec_path();

// 16 * bits: the bytes of one block packed at `bits`.
constexpr size_t packed_block_len(uint8_t bits) { return size_t{16} * bits; }

// The number of significant bits of the largest of the 128 values (0 when all are 0).
uint8_t block_num_bits(std::span<const uint32_t, kCodecBlockLen> values);

class BlockCodec128 {
 public:
  explicit BlockCodec128(BlockCodecPath path = best_block_codec_path());

  BlockCodecPath path() const { return path_; }

  // Packs the values at `bits` into `out` (room for 16 * bits bytes); returns the bytes written.
  // Bits of a value above `bits` are dropped.
  size_t pack(std::span<const uint32_t, kCodecBlockLen> values, uint8_t bits, uint8_t* out) const;
  // Packs at the width of the largest value; returns that width.
  uint8_t pack_auto(std::span<const uint32_t, kCodecBlockLen> values, uint8_t* out) const;
  // Packs the minus-one deltas of strictly increasing documents: d[i] = doc[i] - doc[i-1] - 1,
  // with doc[-1] = `prev` (kNoPrevDoc for a term's first block). Returns the width.
  uint8_t pack_strict_deltas(uint32_t prev, std::span<const uint32_t, kCodecBlockLen> docs,
                             uint8_t* out) const;
  // Packs every value minus one (term frequencies, all at least 1). Returns the width.
  uint8_t pack_minus_one(std::span<const uint32_t, kCodecBlockLen> values, uint8_t* out) const;

  // Unpacks 128 values packed at `bits` from the front of `in`; returns the bytes read.
  size_t unpack(std::span<const uint8_t> in, uint8_t bits,
                std::span<uint32_t, kCodecBlockLen> out) const;
  // Unpacks minus-one deltas and undoes them: doc[i] = doc[i-1] + d[i] + 1 from doc[-1] = `prev`.
  size_t unpack_strict_deltas(uint32_t prev, std::span<const uint8_t> in, uint8_t bits,
                              std::span<uint32_t, kCodecBlockLen> out) const;
  // Unpacks plain deltas and undoes them: doc[i] = doc[i-1] + d[i] from doc[-1] = `prev`.
  size_t unpack_deltas(uint32_t prev, std::span<const uint8_t> in, uint8_t bits,
                       std::span<uint32_t, kCodecBlockLen> out) const;
  // Unpacks values stored minus one and adds the one back.
  size_t unpack_plus_one(std::span<const uint8_t> in, uint8_t bits,
                         std::span<uint32_t, kCodecBlockLen> out) const;

 private:
  BlockCodecPath path_;
};

}  // namespace vantrel
