// `ColumnarWriter`: records every fast value of one segment in memory while its documents are
// added, then writes the segment's ".fast" file once (`serialize_columnar`).
//
// Six column maps (numerical, date-time, bool, IP address, bytes, text), each an arena hash map
// with an arena of its own, map a column name to its recorder (column_writers.h); one shared
// arena holds every column's operation log and every text/bytes dictionary. Recording is
// append-only: nothing is sorted or encoded for good until serialisation replays the logs.
//
// Refusals are checked before an entry changes and returned as InvalidArgument: a name holding
// the 0 byte (all recording but `record_str`, whose name keys with 0x30 in its place), and a
// numerical value whose type differs from the column's forced type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/columnar/writer/column_operation.h"
#include "engine/columnar/writer/column_type.h"
#include "engine/columnar/writer/column_writers.h"
#include "engine/common/io_error.h"
#include "engine/common/writer.h"
#include "engine/core/result.h"
#include "engine/stacker/memory_arena.h"
#include "engine/stacker/shared_arena_hashmap.h"

namespace vantrel {

class ColumnarWriter {
 public:
  ColumnarWriter();
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  // Creates the column before any value. For I64, U64 and F64 the column's numerical type is
  // forced; asking for a type the column can no longer take is a caller bug (panics). For Str and
  // Bytes a new column takes the `sort_row_values` flag.
  Result<void> register_column_type(std::string_view name, ColumnType type, bool sort_row_values);

  Result<void> record_numerical(uint32_t row, std::string_view name, NumericalValue value);
  Result<void> record_datetime(uint32_t row, std::string_view name, int64_t nanos);
  Result<void> record_bool(uint32_t row, std::string_view name, bool value);
  Result<void> record_ip_addr(uint32_t row, std::string_view name,
                              std::span<const uint8_t, 16> address);
  Result<void> record_bytes(uint32_t row, std::string_view name, std::span<const uint8_t> value);
  void record_str(uint32_t row, std::string_view name, std::string_view value);

  // The old row ids in the order of the named numerical or date-time column's first values (as
  // 32-bit floats; rows without value count as 0.0), stable. Empty when there is no such column.
  std::vector<uint32_t> row_order_for_sort(std::string_view name, uint32_t num_rows,
                                           bool reversed) const;

  // Bytes held: every page of the seven arenas, and eight bytes per slot of every table.
  size_t memory_usage() const;

  // Writes the columnar file for `num_rows` rows to `output` and flushes it. `old_to_new`, when
  // given, holds the new row of each old row. The writer is spent afterwards.
  IoResult<void> serialize_columnar(uint32_t num_rows,
                                    std::optional<std::span<const uint32_t>> old_to_new,
                                    Write& output);

  // The numerical type a column has at serialisation (tests, sort order); nothing when absent.
  std::optional<NumericalType> numerical_type_of(std::string_view name) const;

 private:
  struct ColumnRef;
  class ColumnMap;
  uint32_t new_dictionary();
  std::optional<uint32_t> dictionary_id(uint32_t dictionary_index, std::span<const uint8_t> value,
                                        bool insert);
  void record_dictionary_value(ColumnMap& map, uint32_t row, std::span<const uint8_t> name,
                               std::span<const uint8_t> value);

  IoResult<void> write_column(const ColumnRef& column, uint32_t num_rows,
                              std::optional<std::span<const uint32_t>> old_to_new, Write& out);

  // A column map whose table and arena are made on first use: a segment without fast fields
  // (the application's) never maps a page. Until then it counts as the 4-slot table and one-page
  // arena it would be.
  class ColumnMap {
   public:
    ArenaHashMap& get() {
      if (!map_) map_.emplace(4);
      return *map_;
    }
    const ArenaHashMap* peek() const { return map_ ? &*map_ : nullptr; }
    size_t mem_usage() const { return map_ ? map_->mem_usage() : 4 * 8 + kArenaPageSize; }

   private:
    std::optional<ArenaHashMap> map_;
  };
  MemoryArena& arena() {
    if (!arena_) arena_.emplace();
    return *arena_;
  }

  ColumnMap numerical_;
  ColumnMap datetime_;
  ColumnMap bool_;
  ColumnMap ip_addr_;
  ColumnMap bytes_;
  ColumnMap str_;
  std::optional<MemoryArena> arena_;  // made on first use, as the maps
  std::vector<SharedArenaHashMap> dictionaries_;

  // Spare buffers reused from column to column during serialisation.
  std::vector<uint8_t> log_buffer_;
  std::vector<uint8_t> remap_buffer_;
  std::vector<uint64_t> values_;
  std::vector<uint32_t> rows_;
  std::vector<uint64_t> start_offsets_;
};

// The segment writer's entry point: `writer.serialize_columnar(...)`.
inline IoResult<void> serialize_columnar(ColumnarWriter& writer, uint32_t num_rows,
                                         std::optional<std::span<const uint32_t>> old_to_new,
                                         Write& output) {
  return writer.serialize_columnar(num_rows, old_to_new, output);
}

}  // namespace vantrel
