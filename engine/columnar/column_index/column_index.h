// The column index: for each row of a segment, the range of positions of the column's value
// list that belong to it. Its bytes start with the `Cardinality` code:
//   Full        [0x00]                    every row holds exactly one value; position = row
//   Optional    [0x01][optional index]    zero or one value per row (optional_index.h)
//   Multivalued [0x02][CodecType][payload] num_rows + 1 start offsets, a u32 value list
// The columnar writer serialises it from a `ColumnIndexSource` (merges hand lazy sources that
// are replayed); readers parse it with `open_column_index` and ask `value_range`. `Empty` is
// never stored: a merge uses it for a segment that lacks the column.
//
// Reads never fail and never leave the stored bytes: rows past the index read as no value.
// Positions may still exceed the number of values of a damaged column; the column that pairs an
// index with its values clamps them with `clamp_to`.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "engine/columnar/column_index/optional_index.h"
#include "engine/columnar/column_values/column_values.h"
#include "engine/columnar/column_values/replay_source.h"
#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/common/writer.h"

namespace vantrel {

// Ordered Full < Optional < Multivalued.
enum class Cardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

// Half-open range [start, end) of value positions.
struct PositionRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t size() const { return end > start ? end - start : 0; }
  bool empty() const { return end <= start; }
  // The part below num_values.
  PositionRange clamp_to(uint32_t num_values) const {
    uint32_t e = end < num_values ? end : num_values;
    uint32_t s = start < e ? start : e;
    return {s, e};
  }
  friend bool operator==(const PositionRange&, const PositionRange&) = default;
};

class MultivaluedIndex {
 public:
  explicit MultivaluedIndex(SharedColumnValues<uint32_t> start_offsets)
      : start_offsets_(std::move(start_offsets)) {
    const uint32_t n = start_offsets_->num_values();
    num_rows_ = n == 0 ? 0 : n - 1;
  }

  const SharedColumnValues<uint32_t>& start_offsets() const { return start_offsets_; }
  // One fewer than the start offsets (0 for none).
  uint32_t num_rows() const { return num_rows_; }
  // [offset[row], offset[row + 1]); empty at or past num_rows and where offsets decrease.
  PositionRange value_range(RowId row) const {
    if (row >= num_rows_) return {};
    uint32_t bounds[2];
    start_offsets_->values_from(row, bounds);  // one call for both neighbours
    return {bounds[0], bounds[1] < bounds[0] ? bounds[0] : bounds[1]};
  }

 private:
  SharedColumnValues<uint32_t> start_offsets_;
  uint32_t num_rows_ = 0;
};

class ColumnIndex {
 public:
  struct Empty {
    uint32_t num_rows = 0;
  };
  struct Full {};
  enum class Kind : uint8_t { Empty, Full, Optional, Multivalued };

  ColumnIndex() : repr_(Full{}) {}
  static ColumnIndex empty(uint32_t num_rows) { return ColumnIndex(Empty{num_rows}); }
  static ColumnIndex full() { return ColumnIndex(Full{}); }
  static ColumnIndex optional(OptionalIndex index) { return ColumnIndex(std::move(index)); }
  static ColumnIndex multivalued(MultivaluedIndex index) { return ColumnIndex(std::move(index)); }

  Kind kind() const { return static_cast<Kind>(repr_.index()); }
  // Empty reads as Optional (no row has a value).
  Cardinality cardinality() const;

  // Only for the matching kind (else a panic).
  const OptionalIndex& as_optional() const;
  const MultivaluedIndex& as_multivalued() const;
  uint32_t empty_num_rows() const;

  PositionRange value_range(RowId row) const {
    switch (repr_.index()) {
      case 1:
        return {row, row + 1};
      case 2: {
        uint32_t rank;
        if (std::get<2>(repr_).rank_if_exists(row, rank)) return {rank, rank + 1};
        return {};
      }
      case 3:
        return std::get<3>(repr_).value_range(row);
      default:
        return {};
    }
  }

  const std::variant<Empty, Full, OptionalIndex, MultivaluedIndex>& variant() const {
    return repr_;
  }

 private:
  template <class R>
  explicit ColumnIndex(R repr) : repr_(std::move(repr)) {}
  std::variant<Empty, Full, OptionalIndex, MultivaluedIndex> repr_;
};

// What the writer gets: the cardinality with the rows or offsets it needs, replayable.
struct ColumnIndexSource {
  struct Full {};
  struct Optional {
    uint32_t num_rows = 0;
    ReplaySource<RowId> non_null_rows;  // strictly increasing, read once
  };
  struct Multivalued {
    ReplaySource<uint64_t>
        start_offsets;  // num_rows + 1 values from 0, never decreasing; read twice
  };
  std::variant<Full, Optional, Multivalued> source;

  Cardinality cardinality() const { return static_cast<Cardinality>(source.index()); }
};

// Writes the column index bytes; returns how many were written. Fails with the writer's error
// (and, for Multivalued, the errors of `serialize_u64_values`).
IoResult<uint32_t> serialize_column_index(const ColumnIndexSource& index, Write& out);

// Parses the column index bytes of one column (already cut at the column's stored length).
// Errors: no byte (UnexpectedEof "Failed to deserialize column index. Empty buffer."), an unknown
// cardinality byte (InvalidData "Invalid data"), a bad Multivalued codec byte (InvalidData
// "Failed to read codec type"), and those of the optional index and the codec readers.
IoResult<ColumnIndex> open_column_index(SharedBytes bytes);

}  // namespace vantrel
