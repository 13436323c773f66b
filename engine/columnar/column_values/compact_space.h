// The compact space codec of 128-bit values (IP addresses read as big-endian numbers). Such
// values are sparse in a huge space, so the large unused stretches ("blanks") are cut out, the
// values left are numbered with compact codes (u32, from 1; 0 is never used) and the codes are
// bit-packed. The values part of a 128-bit column:
//   [VInt num_vals] [U128CodecType byte = 1]
//   [codes, packed at num_bits] [8 zero bytes]
//   [metadata: VInt128 min, VInt128 max, VInt num_vals, u8 num_bits, VInt number of ranges,
//    per range VInt128 (start - previous end), VInt128 (end - start)]
//   [u32 LE: 8 + metadata length]
// A blank is cut only when the bits it saves over all values outweigh 36 bits per cut blank, or
// while codes would still need more than 32 bits. Building the space and writing the codes are
// separate steps, so a merge can build the space from its own replay of the values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/bitpacker/bitpacker.h"
#include "engine/columnar/column_values/column_values.h"
#include "engine/columnar/column_values/replay_source.h"
#include "engine/common/owned_bytes.h"
#include "engine/common/writer.h"

namespace vantrel {

inline constexpr uint8_t kU128CodecCompactSpace = 1;

// ---- VInt128: the VInt scheme widened to 128 bits (at most 19 bytes) ----------------------------

void write_vint_u128(u128 value, std::vector<uint8_t>& out);
IoResult<void> write_vint_u128(u128 value, Write& out);
// Running off the bytes is InvalidData "Reach end of buffer while reading VInt".
IoResult<u128> read_vint_u128(std::span<const uint8_t>& cursor);

// ---- The space ----------------------------------------------------------------------------------

// An inclusive range of values, used or cut.
struct U128Range {
  u128 start = 0;
  u128 end = 0;
  friend bool operator==(const U128Range&, const U128Range&) = default;
};

// A used range and the code of its first value.
struct RangeMapping {
  U128Range range;
  uint32_t compact_start = 0;

  uint32_t code_of(u128 value) const {
    return compact_start + static_cast<uint32_t>(value - range.start);
  }
  uint32_t last_code() const { return code_of(range.end); }
  friend bool operator==(const RangeMapping&, const RangeMapping&) = default;
};

class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<RangeMapping> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<RangeMapping>& ranges() const { return ranges_; }
  // The last range's last code (0 without ranges).
  uint32_t max_code() const { return ranges_.empty() ? 0 : ranges_.back().last_code(); }
  // Significant bits of the max code.
  uint8_t num_bits() const;

  // The code of a value inside a range.
  std::optional<uint32_t> code_of(u128 value) const;
  // The value of a code: the last range whose compact_start <= code. Codes below 1 read as the
  // first range's start, codes past the max code as the last range's end (0 without ranges).
  u128 value_of(uint32_t code) const;

 private:
  std::vector<RangeMapping> ranges_;
};

// `build_compact_space`: `distinct` are the column's distinct values in increasing order,
// `num_vals` its number of values (repeats counted).
CompactSpace build_compact_space(std::span<const u128> distinct, uint32_t num_vals);
// `compact_space_from_ranges`: the used ranges are the gaps between the blanks (in any order);
// blanks that touch or overlap panic with "overlapping or adjacent ranges detected".
CompactSpace compact_space_from_ranges(std::vector<U128Range> blanks);

// The range list of the metadata: VInt count, then per range the VInt128 distance from the
// previous range's end (from 0 for the first) and the VInt128 of end - start.
void write_compact_space_ranges(std::span<const RangeMapping> ranges, std::vector<uint8_t>& out);

// Writes the whole values part ([VInt num_vals][1][codes][padding][metadata][trailer]) of the
// `num_vals` values that `values` replays, coded in `space`. A value without a code is
// InvalidData "Could not convert value to compact_space. This is a bug.".
IoResult<void> write_compact_space_values(const CompactSpace& space, uint32_t num_vals,
                                          const ReplaySource<u128>& values, Write& out);
// Collects the distinct values and their count in one pass, builds the space, writes the codes
// in a second pass.
IoResult<void> serialize_u128_values(const ReplaySource<u128>& values, Write& out);

// ---- Reading ------------------------------------------------------------------------------------

class CompactSpaceReader final : public ColumnValues<u128> {
 public:
  CompactSpaceReader(SharedBytes data, uint8_t num_bits, u128 min_value, u128 max_value,
                     uint32_t num_vals, CompactSpace space);

  uint32_t code_at(uint32_t position) const {
    return static_cast<uint32_t>(unpacker_.get(position, data_.span()));
  }
  u128 value_at(uint32_t position) const override { return space_.value_of(code_at(position)); }
  void row_ids_in_value_range(u128 low, u128 high, uint32_t start, uint32_t end,
                              std::vector<uint32_t>& output) const override;
  u128 min_value() const override { return min_value_; }
  u128 max_value() const override { return max_value_; }
  uint32_t num_values() const override { return num_vals_; }

  const CompactSpace& space() const { return space_; }
  // Positions of [start, min(end, num_values)) whose code lies in [low, high]; replaces output.
  void row_ids_in_code_range(uint32_t low, uint32_t high, uint32_t start, uint32_t end,
                             std::vector<uint32_t>& output) const;

 private:
  SharedBytes data_;  // from the first code byte to the end of the trailer
  BitUnpacker unpacker_;
  u128 min_value_;
  u128 max_value_;
  uint32_t num_vals_;
  CompactSpace space_;
};

// `open_compact_space_values`: bytes from the first code byte to the end of the trailer. Refused:
// a trailer F outside 8 <= F <= len - 4, num_bits above 32, codes not covering num_vals, ranges
// that are empty, decrease, overlap or overflow the u32 codes, VInts running off the metadata.
IoResult<std::shared_ptr<const CompactSpaceReader>> open_compact_space_values(SharedBytes bytes);
// The whole values part: [VInt num_vals (ignored)] [U128CodecType] [as above]. A codec byte other
// than 1 is InvalidData "Unknown code `{}.`", a missing one UnexpectedEof.
IoResult<std::shared_ptr<const CompactSpaceReader>> open_u128_values(SharedBytes bytes);

// The compact codes of a 128-bit column as u64 values, in position order (`CompactCodeView`).
class CompactCodeView final : public ColumnValues<uint64_t> {
 public:
  explicit CompactCodeView(std::shared_ptr<const CompactSpaceReader> reader)
      : reader_(std::move(reader)) {}

  uint64_t value_at(uint32_t position) const override { return reader_->code_at(position); }
  void row_ids_in_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                              std::vector<uint32_t>& output) const override;
  // The codes of the column's smallest and largest value (0 for a space without ranges).
  uint64_t min_value() const override;
  uint64_t max_value() const override;
  uint32_t num_values() const override { return reader_->num_values(); }

 private:
  std::shared_ptr<const CompactSpaceReader> reader_;
};

}  // namespace vantrel
