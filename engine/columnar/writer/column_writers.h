// The per-column recorders of the `ColumnarWriter`. Each lives as the value of an arena hash map
// entry keyed by the column name, so all of them are small trivially copyable records: the row of
// the last value, the column's operation log (an `ArenaBlockList` in the writer's shared arena)
// and the most general shape seen so far. Numerical columns also track which numerical type can
// hold every value; text and byte columns name their dictionary.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "engine/columnar/writer/column_operation.h"
#include "engine/columnar/writer/column_type.h"
#include "engine/stacker/arena_block_list.h"
#include "engine/stacker/memory_arena.h"

namespace vantrel {

// The shape of a column: every row one value, at most one, or any number. Also the first byte of
// a column index.
enum class RecordedCardinality : uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

struct ColumnWriter {
  uint32_t last_row = 0;
  uint8_t has_last_row = 0;
  uint8_t cardinality = static_cast<uint8_t>(RecordedCardinality::Full);
  ArenaBlockList log;

  // Logs one value for `row`: a NewRow first when the row is new to the column; a value for the
  // column's last row again makes the column multivalued. `value` is one encoded operation.
  void record(uint32_t row, std::span<const uint8_t> value, MemoryArena& arena) {
    const uint64_t expected = has_last_row ? uint64_t{last_row} + 1 : 0;
    if (row >= expected) {
      if (row > expected && cardinality == static_cast<uint8_t>(RecordedCardinality::Full)) {
        cardinality = static_cast<uint8_t>(RecordedCardinality::Optional);
      }
      // One append for both operations: the row header and the value.
      uint8_t buf[kMaxOperationLen * 2];
      OperationBuffer row_op;
      const size_t n = encode_new_row(row, row_op);
      MemoryArena::copy_bytes(buf, row_op.data(), n);
      MemoryArena::copy_bytes(buf + n, value.data(), value.size());
      log.block_list_append(arena, std::span<const uint8_t>(buf, n + value.size()));
      last_row = row;
      has_last_row = 1;
      return;
    }
    cardinality = static_cast<uint8_t>(RecordedCardinality::Multivalued);
    log.block_list_append(arena, value);
  }

  // The row after the last recorded one: 0 for a column without values.
  uint64_t expected_row() const { return has_last_row ? uint64_t{last_row} + 1 : 0; }
};

// Which numerical types can hold every value so far, or the one type the column was forced to.
struct CompatibleNumericalTypes {
  static constexpr uint8_t kForcedMarker = 2;
  uint8_t a = 1;  // the I64 flag, or kForcedMarker
  uint8_t b = 1;  // the U64 flag, or the forced NumericalType

  bool is_forced() const { return a == kForcedMarker; }
  NumericalType forced_type() const { return static_cast<NumericalType>(b); }
  bool is_type_accepted(NumericalType type) const {
    if (is_forced()) return forced_type() == type;
    switch (type) {
      case NumericalType::I64:
        return a != 0;
      case NumericalType::U64:
        return b != 0;
      case NumericalType::F64:
        return true;
    }
    return false;
  }
  void force(NumericalType type) {
    a = kForcedMarker;
    b = static_cast<uint8_t>(type);
  }
  void accept_value(NumericalValue value) {
    if (is_forced()) return;
    switch (value.type) {
      case NumericalType::I64:
        if (value.as_i64() < 0) b = 0;
        break;
      case NumericalType::U64:
        if (value.bits >= 9'223'372'036'854'775'807ULL) a = 0;
        break;
      case NumericalType::F64:
        a = 0;
        b = 0;
        break;
    }
  }
  // The column's type at serialisation.
  NumericalType to_numerical_type() const {
    if (is_forced()) return forced_type();
    if (a) return NumericalType::I64;
    if (b) return NumericalType::U64;
    return NumericalType::F64;
  }
};

struct NumericalColumnEntry {
  ColumnWriter writer;
  CompatibleNumericalTypes compatible_numerical_types;
};

struct DictionaryColumnEntry {
  ColumnWriter writer;
  uint32_t dictionary_index = 0;
  uint8_t sort_row_values = 0;
};

}  // namespace vantrel
