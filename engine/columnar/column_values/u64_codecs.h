// The three codecs of u64 value lists (column values, and the start offsets of multivalued
// indexes). A list is stored as [CodecType byte][payload]; every payload starts with
// `ColumnStats`:
//   Bitpacked        [stats] [(v - min) / gcd for each value, packed at bits(amplitude)]
//   Linear           [stats] [Line] [u8 num_bits] [v_i - line(i), packed at num_bits]
//   BlockwiseLinear  [stats] [residuals of all blocks of 512 values, one bit stream]
//                    [per block: Line, u8 num_bits] [u32 LE length of that block metadata]
// BlockwiseLinear normalises each block to (v - min) / gcd before fitting its line.
//
// Which codec a list gets is decided by `serialize_u64_values` (u64_serializer.h). The readers
// here are opened from the payload bytes, check every width and that the packed bytes hold every
// value, and then read without failing; `MappedColumnValues` shows a reader as ColumnValues<T>
// through the order-preserving mapping of T.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/bitpacker/bitpacker.h"
#include "engine/columnar/column_values/column_stats.h"
#include "engine/columnar/column_values/column_values.h"
#include "engine/columnar/column_values/line.h"
#include "engine/columnar/column_values/replay_source.h"
#include "engine/common/owned_bytes.h"

namespace vantrel {

enum class CodecType : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

inline constexpr uint32_t kBlockwiseLinearBlockLen = 512;

// ---- Readers over codes -------------------------------------------------------------------------

class BitpackedReader {
 public:
  static constexpr CodecType kCodecType = CodecType::Bitpacked;
  BitpackedReader(ColumnStats stats, SharedBytes data);

  uint64_t get(uint32_t i) const {
    return stats_.min_value + stats_.gcd * unpacker_.get(i, data_.span());
  }
  // Replaces `output` with the positions of [start, min(end, num_values)) whose code lies in
  // [low, high]; works on the packed values without decoding them.
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& output) const;
  const ColumnStats& stats() const { return stats_; }

 private:
  ColumnStats stats_;
  SharedBytes data_;
  BitUnpacker unpacker_;
};

class LinearReader {
 public:
  static constexpr CodecType kCodecType = CodecType::Linear;
  LinearReader(ColumnStats stats, Line line, uint8_t num_bits, SharedBytes data);

  uint64_t get(uint32_t i) const { return unpacker_.get(i, data_.span()) + line_.eval(i); }
  // Appends the matching positions (a scan).
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& output) const;
  const ColumnStats& stats() const { return stats_; }
  const Line& line() const { return line_; }

 private:
  ColumnStats stats_;
  Line line_;
  SharedBytes data_;
  BitUnpacker unpacker_;
};

class BlockwiseLinearReader {
 public:
  static constexpr CodecType kCodecType = CodecType::BlockwiseLinear;
  struct Block {
    Line line;
    BitUnpacker unpacker{0};
    uint64_t data_offset = 0;  // where the block's residuals start in the packed region
  };
  BlockwiseLinearReader(ColumnStats stats, std::shared_ptr<const std::vector<Block>> blocks,
                        SharedBytes data);

  uint64_t get(uint32_t i) const {
    const size_t k = i / kBlockwiseLinearBlockLen;
    if (k >= blocks_->size()) return stats_.min_value;  // outside the list: no stored value
    const Block& block = (*blocks_)[k];
    const uint32_t j = i % kBlockwiseLinearBlockLen;
    const uint64_t normalized =
        block.unpacker.get(j, data_.span().subspan(block.data_offset)) + block.line.eval(j);
    return normalized * stats_.gcd + stats_.min_value;
  }
  // Appends the matching positions (a scan).
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& output) const;
  const ColumnStats& stats() const { return stats_; }
  const std::vector<Block>& blocks() const { return *blocks_; }

 private:
  ColumnStats stats_;
  std::shared_ptr<const std::vector<Block>> blocks_;
  SharedBytes data_;
};

// Opening a payload (the bytes after the CodecType byte). Errors are InvalidData unless noted:
// "Reach end of buffer while reading VInt", "GCD of 0 is forbidden", a missing num_bits byte
// (UnexpectedEof "failed to fill whole buffer"), a width other than 0 to 56 or 64, packed bytes
// that do not cover every value, a block metadata length beyond the payload.
IoResult<BitpackedReader> open_bitpacked_values(SharedBytes payload);
IoResult<LinearReader> open_linear_values(SharedBytes payload);
IoResult<BlockwiseLinearReader> open_blockwise_linear_values(SharedBytes payload);

// ---- Readers as ColumnValues<T> -----------------------------------------------------------------

template <class T, class Reader>
class MappedColumnValues final : public ColumnValues<T> {
 public:
  using Mapping = ValueMapping<T>;
  explicit MappedColumnValues(Reader reader) : reader_(std::move(reader)) {}

  T value_at(uint32_t position) const override { return Mapping::from_code(reader_.get(position)); }

  void values_at(std::span<const uint32_t> positions, std::span<T> output) const override {
    this->check_batch_lengths(positions.size(), output.size());
    size_t n = 0;
    for (; n + 4 <= positions.size(); n += 4) {
      output[n] = Mapping::from_code(reader_.get(positions[n]));
      output[n + 1] = Mapping::from_code(reader_.get(positions[n + 1]));
      output[n + 2] = Mapping::from_code(reader_.get(positions[n + 2]));
      output[n + 3] = Mapping::from_code(reader_.get(positions[n + 3]));
    }
    for (; n < positions.size(); ++n) output[n] = Mapping::from_code(reader_.get(positions[n]));
  }

  void values_from(uint32_t start, std::span<T> output) const override {
    for (size_t n = 0; n < output.size(); ++n) {
      output[n] = Mapping::from_code(reader_.get(start + static_cast<uint32_t>(n)));
    }
  }

  void row_ids_in_value_range(T low, T high, uint32_t start, uint32_t end,
                              std::vector<uint32_t>& output) const override {
    reader_.get_row_ids_for_value_range(Mapping::to_code(low), Mapping::to_code(high), start, end,
                                        output);
  }

  T min_value() const override { return Mapping::from_code(reader_.stats().min_value); }
  T max_value() const override { return Mapping::from_code(reader_.stats().max_value); }
  uint32_t num_values() const override { return reader_.stats().num_rows; }

  const Reader& reader() const { return reader_; }

 private:
  Reader reader_;
};

// Opens `payload` with the reader of `codec` and wraps it for T (u64, u32, i64, f64, bool or
// DateTime).
template <class T>
IoResult<SharedColumnValues<T>> open_u64_values(CodecType codec, SharedBytes payload) {
  switch (codec) {
    case CodecType::Bitpacked: {
      auto r = open_bitpacked_values(std::move(payload));
      if (!r) return IoFail(r.error());
      return std::make_shared<const MappedColumnValues<T, BitpackedReader>>(std::move(*r));
    }
    case CodecType::Linear: {
      auto r = open_linear_values(std::move(payload));
      if (!r) return IoFail(r.error());
      return std::make_shared<const MappedColumnValues<T, LinearReader>>(std::move(*r));
    }
    case CodecType::BlockwiseLinear: {
      auto r = open_blockwise_linear_values(std::move(payload));
      if (!r) return IoFail(r.error());
      return std::make_shared<const MappedColumnValues<T, BlockwiseLinearReader>>(std::move(*r));
    }
  }
  return IoFail(IoError::custom(IoErrorKind::InvalidData, "Failed to read codec type"));
}

// [CodecType byte][payload]: a missing byte or one above 2 is InvalidData
// "Failed to read codec type".
IoResult<CodecType> read_codec_type(SharedBytes& bytes);

template <class T>
IoResult<SharedColumnValues<T>> open_u64_values(SharedBytes bytes) {
  auto codec = read_codec_type(bytes);
  if (!codec) return IoFail(codec.error());
  return open_u64_values<T>(*codec, std::move(bytes));
}

// ---- Writers ------------------------------------------------------------------------------------
// Each writes one payload (no CodecType byte) for a list whose statistics are `stats`; `values`
// replays the same list (or holds it, which writes the same bytes faster). They fail only with
// the writer's error.

IoResult<void> serialize_bitpacked(const ColumnStats& stats, const ReplaySource<uint64_t>& values,
                                   Write& out);
IoResult<void> serialize_bitpacked(const ColumnStats& stats, std::span<const uint64_t> values,
                                   Write& out);
IoResult<void> serialize_linear(const ColumnStats& stats, const Line& line, uint8_t num_bits,
                                const ReplaySource<uint64_t>& values, Write& out);
IoResult<void> serialize_linear(const ColumnStats& stats, const Line& line, uint8_t num_bits,
                                std::span<const uint64_t> values, Write& out);
IoResult<void> serialize_blockwise_linear(const ColumnStats& stats,
                                          const ReplaySource<uint64_t>& values, Write& out);
IoResult<void> serialize_blockwise_linear(const ColumnStats& stats,
                                          std::span<const uint64_t> values, Write& out);

}  // namespace vantrel
